// A rule of the Trust Center configuration: selection expression, schemas,
// stylesheets and the duplicate-check stylesheet.
#pragma once

#include <regex.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/XmlDoc.h"

namespace dorvel {
namespace kolvan {

// A POSIX extended expression matched without regard to letter case. It is
// compiled when it is set (again only when it changes) and always compiled and
// run under the C locale, so that the process locale never changes what it
// matches. IsValid only reads the object: several threads may match at once,
// but none may set the expression meanwhile.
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
    // The expression was too long or too complex to compile, or it holds a
    // back-reference (which POSIX extended syntax lacks and whose matching may
    // backtrack without bound): it matches nothing, and its rule is not usable.
    bool Refused() const { return refused_; }

    // Whether the expression matches somewhere in the text (up to its first NUL).
    // Throws RuntimeException for an empty expression; an expression that does
    // not compile never matches.
    bool IsValid(const std::string& text);

private:
    void Compile();
    void Release();

    std::string expression_;
    regex_t compiled_{};
    bool attempted_ = false;  // compilation tried for the current expression
    int compile_result_ = 0;
    bool refused_ = false;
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
