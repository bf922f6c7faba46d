#include "model/Rule.h"

#include <locale.h>

#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace dorvel {
namespace kolvan {

using common::RuntimeException;

namespace {

// Switches the calling thread to the C locale for its lifetime.
class CLocaleScope {
public:
    CLocaleScope() {
        static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (c_locale) previous_ = uselocale(c_locale);
    }
    ~CLocaleScope() {
        if (previous_) uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_ = static_cast<locale_t>(0);
};

std::string RegexErrorText(int code, const regex_t* compiled) {
    char buffer[256];
    regerror(code, compiled, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

// ---------------------------------------------------------------- RuleRegex

RuleRegex::RuleRegex() = default;

RuleRegex::RuleRegex(const std::string& expression) : expression_(expression) { Compile(); }

RuleRegex::~RuleRegex() { Release(); }

void RuleRegex::Release() {
    if (attempted_ && compile_result_ == 0) regfree(&compiled_);
    attempted_ = false;
    compile_result_ = 0;
}

void RuleRegex::Compile() {
    if (expression_.empty()) return;
    CLocaleScope cLocale;
    compile_result_ = regcomp(&compiled_, expression_.c_str(), REG_EXTENDED | REG_ICASE);
    attempted_ = true;
}

void RuleRegex::set_regex_expression(const std::string& expression) {
    if (attempted_ && expression == expression_) return;
    Release();
    expression_ = expression;
    Compile();
}

bool RuleRegex::IsValid(const std::string& text) {
    if (expression_.empty()) throw RuntimeException("[RuleRegex::IsValid][empty expression]", 0);
    CLocaleScope cLocale;
    if (compile_result_ == 0) {
        regmatch_t matches[10];
        if (regexec(&compiled_, text.c_str(), 10, matches, 0) == 0) return true;
    }
    KV_DEBUG << "[RuleRegex::IsValid][regex error: " << RegexErrorText(compile_result_, &compiled_)
             << "]";
    return false;
}

// ---------------------------------------------------------------- Validator

bool Validator::Apply(const XmlDocPtr& doc) { return Apply(doc, nullptr, nullptr); }

bool Validator::Apply(const XmlDocPtr& doc, XmlStructuredError serror, void** ctx) {
    if (!document_ || !document_->get_doc())
        throw RuntimeException("[Validator::Apply][no valid schema]", 0);
    return document_->Validate(doc, serror, ctx);
}

// ---------------------------------------------------------------- Transformer

void Transformer::set_params(const ParamMap& params) {
    if (&params != &params_) params_ = params;
}

XmlDocPtr Transformer::Apply(const XmlDocPtr& doc) {
    if (!document_ || !document_->get_doc())
        throw RuntimeException("[Transformer::Apply][no valid stylesheet]", 0);
    return document_->Transform(doc, params_);
}

// ---------------------------------------------------------------- Rule

bool Rule::Good() const {
    if (validators_.empty()) {
        KV_DEBUG << "[Rule::Good][validators empty]";
        return false;
    }
    for (const auto& validator : validators_) {
        if (!validator || !validator->get_document() || !validator->get_document()->get_doc() ||
            validator->get_name().empty()) {
            KV_DEBUG << "[Rule::Good][validator " << (validator ? validator->get_name() : "")
                     << " failed]";
            return false;
        }
    }
    if (transformers_.empty()) {
        KV_DEBUG << "[Rule::Good][transformers empty]";
        return false;
    }
    for (const auto& transformer : transformers_) {
        if (!transformer || !transformer->get_document() ||
            !transformer->get_document()->get_doc() || transformer->get_name().empty()) {
            KV_DEBUG << "[Rule::Good][transformer  " << (transformer ? transformer->get_name() : "")
                     << " failed]";
            return false;
        }
    }
    const auto& dup = duplicate_check_transformer_;
    if (!dup || !dup->get_document() || !dup->get_document()->get_doc() ||
        dup->get_name().empty()) {
        KV_DEBUG << "[Rule::Good][get_duplicate_check_transformer failed]";
        return false;
    }
    if (version_.empty()) {
        KV_DEBUG << "[Rule::Good][version empty]";
        return false;
    }
    return true;
}

}  // namespace kolvan
}  // namespace dorvel
