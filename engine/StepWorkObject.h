// One invoice file inside a step run: it reads the file's text, selects the
// configuration rule that applies, and offers the steps their operations on it
// (move, copy, delete, validate, summarise, transform). Every move, copy and
// deletion reports its per-file event through the core's message logger under
// the owning step's origin and counts into the step's counters.
//
// Threads: used only by the worker thread of the run; the schema validation
// callback runs synchronously on that thread.
#pragma once

#include <memory>
#include <string>

#include <libxml/xmlerror.h>

#include "foundation/Path.h"

namespace dorvel {
namespace kolvan {

class AbstractStep;
class Kolvan;
class Rule;
class SimpleInvoice;
class XmlDoc;

class StepWorkObject {
public:
    StepWorkObject(std::shared_ptr<Kolvan> core, std::shared_ptr<AbstractStep> step,
                   const dorvel::common::Path& src, const dorvel::common::Path& dst);
    virtual ~StepWorkObject();
    StepWorkObject(const StepWorkObject&) = delete;
    StepWorkObject& operator=(const StepWorkObject&) = delete;

    // Reads and parses the file and selects its rule; true when a rule matched.
    bool ReadIn();
    bool FindRule();
    void MoveTo();
    void MoveToErr();
    void CopyTo(const dorvel::common::Path& folder);
    void FinishAndDelete();
    dorvel::common::Path MakeUniqueFilename(dorvel::common::Path& path);
    bool WriteFile(dorvel::common::Path& path, const std::string& text);
    void SysErrEvent(const std::string& subject);
    bool Validate();
    static void SchemaValidationErrorHandler(void* context, xmlErrorPtr error);
    std::shared_ptr<SimpleInvoice> MakeSimpleInvoice();
    bool Transform();

    dorvel::common::Path get_src_file_path() const { return dorvel::common::Path(src_); }
    dorvel::common::Path get_dst_file_path() const { return dorvel::common::Path(dst_); }
    std::string get_doc_as_str() const { return doc_str_; }
    void set_doc_as_str(const std::string& text);
    std::shared_ptr<XmlDoc> get_doc_as_xml() const { return doc_; }
    void set_doc_as_xml(std::shared_ptr<XmlDoc> doc);
    std::shared_ptr<SimpleInvoice> get_simple_invoice() const { return simple_invoice_; }
    bool HasRule() const { return static_cast<bool>(rule_); }
    std::string GetRuleVersion() const;

private:
    // The source file's name.
    std::string FileName() const;

    std::shared_ptr<XmlDoc> doc_;
    std::string doc_str_;
    std::shared_ptr<Kolvan> core_;
    std::shared_ptr<AbstractStep> step_;
    // The two paths as texts: a run holds one work object per file of its
    // folder, so each is kept small.
    std::string src_;
    std::string dst_;
    bool valid_ = false;
    std::shared_ptr<Rule> rule_;
    std::shared_ptr<SimpleInvoice> simple_invoice_;
    int last_errno_ = 0;  // the system error of the last failed write
};

using StepWorkObjectPtr = std::shared_ptr<StepWorkObject>;

}  // namespace kolvan
}  // namespace dorvel
