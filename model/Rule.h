// A rule of the Trust Center configuration: selection expression, schemas,
// stylesheets and the duplicate-check stylesheet.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/XmlDoc.h"

namespace re2 {
class RE2;
}

namespace dorvel {
namespace kolvan {

// A POSIX extended expression matched without regard to letter case, found
// anywhere in the text; "." and bracket expressions match line breaks too, and
// "^" and "$" anchor at the ends of the whole text. It is compiled with RE2
// when it is set (again only when it changes): matching takes time linear in
// the text, the compilation and the matching memory bounded by RE2's budget.
// The text is taken byte by byte (every byte one character, whatever the
// process locale); letter case is ignored for the letters of ISO-8859-1.
//
// The language is POSIX extended syntax as RE2 reads it, with "{,n}" read as
// "{0,n}". What RE2 would read otherwise than POSIX does is refused rather
// than read differently: a backslash before a letter or a digit (back-references
// and the GNU escapes \w \s \b \< \> and the like), collating elements and
// equivalence classes in bracket expressions; a backslash inside a bracket
// expression is a plain character, as POSIX has it.
//
// IsValid only reads the object: several threads may match at once, but none
// may set the expression meanwhile.
class RuleRegex {
public:
    RuleRegex();
    explicit RuleRegex(const std::string& expression);
    ~RuleRegex();
    RuleRegex(const RuleRegex&) = delete;
    RuleRegex& operator=(const RuleRegex&) = delete;

    void set_regex_expression(const std::string& expression);
    std::string get_regex_expression() const { return expression_; }
    bool Good() const { return !expression_.empty(); }
    // The expression does not compile, is not of the language above, or its
    // compiled program is too large to match cheaply: it matches nothing, and
    // its rule is not usable.
    bool Refused() const { return refused_; }

    // Whether the expression matches somewhere in the text (up to its first NUL).
    // Throws RuntimeException for an empty expression; an expression that does
    // not compile never matches.
    bool IsValid(const std::string& text);

private:
    void Compile();
    void Release();

    std::string expression_;
    std::unique_ptr<re2::RE2> compiled_;
    bool attempted_ = false;  // compilation tried for the current expression
    bool refused_ = false;
    std::string refusal_;  // why it was refused
};

using RuleRegexPtr = std::shared_ptr<RuleRegex>;

template <class T>
class Action {
public:
    Action() = default;
    Action(const std::string& name, const T& document) : name_(name), document_(document) {}
    virtual ~Action() = default;

    const std::string& get_name() const { return name_; }
    void set_name(const std::string& name) { name_ = name; }
    const T& get_document() const { return document_; }
    void set_document(const T& document) { document_ = document; }

protected:
    std::string name_;
    T document_;
};

class Validator : public Action<XsdDocPtr> {
public:
    Validator() = default;
    Validator(const std::string& name, const XsdDocPtr& schema) : Action(name, schema) {}
    ~Validator() override = default;

    virtual bool Apply(const XmlDocPtr& doc);
    // Validates the whole document; serror receives each validation error with
    // ctx as its first argument.
    virtual bool Apply(const XmlDocPtr& doc, XmlStructuredError serror, void** ctx);
};

class Transformer : public Action<XslDocPtr> {
public:
    Transformer() = default;
    Transformer(const std::string& name, const XslDocPtr& stylesheet)
        : Action(name, stylesheet) {}
    ~Transformer() override = default;

    void set_params(const ParamMap& params);
    ParamMap get_params() const { return params_; }

    // The result of the stylesheet with the current parameters; an empty pointer
    // when the transformation failed. Throws when no compiled stylesheet is bound.
    virtual XmlDocPtr Apply(const XmlDocPtr& doc);

private:
    ParamMap params_;
};

using ValidatorPtr = std::shared_ptr<Validator>;
using TransformerPtr = std::shared_ptr<Transformer>;

class Rule {
public:
    Rule() = default;

    void set_version(const std::string& version) { version_ = version; }
    std::string get_version() const { return version_; }
    void set_rule_regex(const RuleRegexPtr& regex) { rule_regex_ = regex; }
    RuleRegexPtr get_rule_regex() const { return rule_regex_; }
    void set_duplicate_check_transformer(const TransformerPtr& transformer) {
        duplicate_check_transformer_ = transformer;
    }
    TransformerPtr get_duplicate_check_transformer() const { return duplicate_check_transformer_; }

    void AddValidator(const ValidatorPtr& validator) { validators_.push_back(validator); }
    void AddTransformer(const TransformerPtr& transformer) { transformers_.push_back(transformer); }
    std::vector<ValidatorPtr>& get_validators() { return validators_; }
    std::vector<TransformerPtr>& get_transformers() { return transformers_; }
    const std::vector<ValidatorPtr>& get_validators() const { return validators_; }
    const std::vector<TransformerPtr>& get_transformers() const { return transformers_; }

    // Whether every validator and transformer has its compiled document, the
    // duplicate-check transformer is there, the version is set and the
    // selection expression was not refused.
    bool Good() const;

private:
    std::string version_;
    RuleRegexPtr rule_regex_;
    TransformerPtr duplicate_check_transformer_;
    std::vector<ValidatorPtr> validators_;
    std::vector<TransformerPtr> transformers_;
};

using RulePtr = std::shared_ptr<Rule>;

}  // namespace kolvan
}  // namespace dorvel
