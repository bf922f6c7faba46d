#include "model/Rule.h"

#include <re2/re2.h>

#include "foundation/Exception.h"
#include "foundation/Log.h"

namespace dorvel {
namespace kolvan {

using common::RuntimeException;

namespace {

// RE2's memory budget for one expression: its compiled program and the cache
// of the automaton that matches it.
constexpr int64_t kMaxMemory = int64_t(8) << 20;
// Matching costs grow with the size of the compiled program (a few
// nanoseconds per instruction and byte of text when the automaton keeps
// meeting new states). At this bound the costliest expressions of their kind
// still take a few milliseconds over a 200 KB invoice; real selection
// expressions compile to a few dozen instructions.
constexpr int kMaxProgramSize = 256;

bool IsAsciiAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The expression in RE2's POSIX syntax: true when it is written there,
// false with the reason when it would be read otherwise than POSIX (or glibc,
// for "{,n}") reads it.
bool ToRe2Syntax(const std::string& e, std::string& out, std::string& why) {
    out.clear();
    out.reserve(e.size() + 8);
    size_t i = 0;
    while (i < e.size()) {
        const char c = e[i];
        if (c == '\\') {
            if (i + 1 == e.size()) {
                out += c;  // RE2 refuses the trailing backslash
                break;
            }
            const char next = e[i + 1];
            if (next >= '1' && next <= '9') {
                why = std::string("back-reference \\") + next;
                return false;
            }
            if (IsAsciiAlnum(next) || next == '<' || next == '>' || next == '`' || next == '\'') {
                why = std::string("\\") + next + " is no POSIX extended syntax";
                return false;
            }
            out += c;
            out += next;
            i += 2;
        } else if (c == '[') {
            // A bracket expression, in which a backslash is a plain character.
            out += '[';
            size_t j = i + 1;
            if (j < e.size() && e[j] == '^') out += e[j++];
            if (j < e.size() && e[j] == ']') {
                out += "\\]";
                ++j;
            }
            while (j < e.size() && e[j] != ']') {
                if (e[j] == '[' && j + 1 < e.size() && (e[j + 1] == '.' || e[j + 1] == '=')) {
                    why = "collating elements and equivalence classes are not supported";
                    return false;
                }
                if (e[j] == '[' && j + 1 < e.size() && e[j + 1] == ':') {
                    const size_t close = e.find(":]", j + 2);
                    const size_t stop = close == std::string::npos ? e.size() : close + 2;
                    out.append(e, j, stop - j);
                    j = stop;
                } else if (e[j] == '\\') {
                    out += "\\\\";
                    ++j;
                } else {
                    out += e[j++];
                }
            }
            if (j < e.size()) out += ']';  // unterminated: RE2 refuses it
            i = j + 1;
        } else if (c == '{' && i + 1 < e.size() && e[i + 1] == ',') {
            size_t k = i + 2;
            while (k < e.size() && e[k] >= '0' && e[k] <= '9') ++k;
            out += k < e.size() && e[k] == '}' ? "{0," : "{,";
            i += 2;
        } else {
            out += c;
            ++i;
        }
    }
    return true;
}

std::string Shortened(const std::string& expression) {
    return expression.size() > 200 ? expression.substr(0, 200) + "..." : expression;
}

}  // namespace

// ---------------------------------------------------------------- RuleRegex

RuleRegex::RuleRegex() = default;

RuleRegex::RuleRegex(const std::string& expression) : expression_(expression) { Compile(); }

RuleRegex::~RuleRegex() = default;

void RuleRegex::Release() {
    compiled_.reset();
    attempted_ = false;
    refused_ = false;
    refusal_.clear();
}

void RuleRegex::Compile() {
    if (expression_.empty()) return;
    attempted_ = true;
    std::string translated;
    if (ToRe2Syntax(expression_, translated, refusal_)) {
        RE2::Options options;
        options.set_posix_syntax(true);
        options.set_longest_match(true);
        options.set_case_sensitive(false);
        options.set_dot_nl(true);     // "." takes line breaks too (bracket expressions always do)
        options.set_one_line(true);   // "^" and "$" at the ends of the text only
        options.set_never_capture(true);
        options.set_encoding(RE2::Options::EncodingLatin1);  // one byte, one character
        options.set_max_mem(kMaxMemory);
        options.set_log_errors(false);
        auto compiled = std::make_unique<RE2>(translated, options);
        if (!compiled->ok()) {
            refusal_ = compiled->error();
        } else if (compiled->ProgramSize() > kMaxProgramSize) {
            refusal_ = "its program of " + std::to_string(compiled->ProgramSize()) +
                       " instructions is larger than " + std::to_string(kMaxProgramSize);
        } else {
            compiled_ = std::move(compiled);
        }
    }
    refused_ = !compiled_;
    if (refused_)
        KV_ERROR << "[RuleRegex::Compile][selection expression refused, " << refusal_ << ": "
                 << Shortened(expression_) << "]";
}

void RuleRegex::set_regex_expression(const std::string& expression) {
    if (attempted_ && expression == expression_) return;
    Release();
    expression_ = expression;
    Compile();
}

bool RuleRegex::IsValid(const std::string& text) {
    if (expression_.empty()) throw RuntimeException("[RuleRegex::IsValid][empty expression]", 0);
    if (compiled_) {
        // The text up to its first NUL, as the whole text.
        const size_t end = text.find('\0');
        const re2::StringPiece subject(text.data(), end == std::string::npos ? text.size() : end);
        if (RE2::PartialMatch(subject, *compiled_)) return true;
    }
    KV_DEBUG << "[RuleRegex::IsValid][regex error: " << (compiled_ ? std::string("Success") : refusal_)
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
    if (rule_regex_ && rule_regex_->Refused()) {
        KV_DEBUG << "[Rule::Good][selection expression refused]";
        return false;
    }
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
