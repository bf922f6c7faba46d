// One invoice file inside a step run: it reads the file's text, selects the
// configuration rule that applies, and offers the steps their operations on it
// (move, copy, delete, validate, summarise, transform). Every move, copy and
// deletion reports its per-file event through the core's message logger under
// the owning step's origin and counts into the step's counters.
//
// The files are reached through the folders' descriptors, which the owning
// step opens once per run (AbstractStep::UseFolder, as AbstractStep::OpenFolder
// opens them): nothing below the work folder goes through a link, only regular
// files are read, every file is written anew under a free name (0600, an answer
// in the user's answer folder 0666 less the umask) and synchronised, and the
// source goes only when it is still the file that was read.
//
// Threads: used only by the worker thread of the run; the schema validation
// callback runs synchronously on that thread.
#pragma once

#include <sys/stat.h>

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

    // Reads the file and selects its rule (the tree is parsed when a step
    // first needs it); true when a rule matched. A file that cannot be read,
    // or that is no regular file (then NotARegularFile), leaves as the
    // family's file exception.
    bool ReadIn();
    bool NotARegularFile() const { return not_a_file_; }
    bool FindRule();
    // Writes the file into the destination and deletes the source; true when
    // written. A failed write reports its system error and, with
    // warn_not_copied, the step's error message (a caller with a fall-back of
    // its own says what became of the file itself).
    bool MoveTo(bool warn_not_copied = true);
    void MoveToErr();
    void CopyTo(const dorvel::common::Path& folder);
    // The write step's hand-over: CopyTo and MoveTo, but a file whose exact
    // bytes already stand in the folder under its name or one of its numbered
    // names (handed over before, its source not removed, or fetched again) is
    // not written a second time: the copy is reported done, the move removes
    // the source and counts the file as done.
    void CopyToOnce(const dorvel::common::Path& folder);
    void MoveToOnce();
    void FinishAndDelete();
    // Removes the source when it is still the file that was read (same
    // device, inode, size and modification time); true when removed. A file
    // written anew under its name since is left for the next run (WARN
    // record); a removal that fails is reported as a system error.
    bool DeleteSource();
    // True when the folder holds the document's text under its name or one
    // of its numbered names.
    bool AlreadyIn(const dorvel::common::Path& folder) const;
    dorvel::common::Path MakeUniqueFilename(dorvel::common::Path& path);
    bool WriteFile(dorvel::common::Path& path, const std::string& text);
    void SysErrEvent(const std::string& subject);
    bool Validate();
    static void SchemaValidationErrorHandler(void* context, xmlErrorPtr error);
    std::shared_ptr<SimpleInvoice> MakeSimpleInvoice();
    // The rule's stylesheets with the stamps of this client (library version and
    // machine id, the core's unless given) and of the run's centre.
    bool Transform();
    bool Transform(const std::string& lib_version, const std::string& machine_id);

    dorvel::common::Path get_src_file_path() const { return dorvel::common::Path(src_); }
    // The source file's name.
    const std::string& get_file_name() const { return name_; }
    dorvel::common::Path get_dst_file_path() const { return dorvel::common::Path(dst_); }
    std::string get_doc_as_str() const { return doc_str_; }
    void set_doc_as_str(const std::string& text);
    // The document's tree, parsed from its text at the first call after ReadIn.
    std::shared_ptr<XmlDoc> get_doc_as_xml() const { return Doc(); }
    void set_doc_as_xml(std::shared_ptr<XmlDoc> doc);
    std::shared_ptr<SimpleInvoice> get_simple_invoice() const { return simple_invoice_; }
    bool HasRule() const { return static_cast<bool>(rule_); }
    std::string GetRuleVersion() const;

private:
    // The tree of doc_str_, parsed when first needed (diagnostic records of
    // the parse name the file).
    const std::shared_ptr<XmlDoc>& Doc() const;
    const std::string& FileName() const { return name_; }

    mutable std::shared_ptr<XmlDoc> doc_;
    mutable bool parsed_ = false;  // doc_ is the tree of doc_str_ (or was set)
    std::string doc_str_;
    std::shared_ptr<Kolvan> core_;
    std::shared_ptr<AbstractStep> step_;
    // The two paths as texts, the source's folder and name.
    std::string src_;
    std::string dst_;
    dorvel::common::Path src_folder_;
    std::string name_;
    bool valid_ = false;
    std::shared_ptr<Rule> rule_;
    std::shared_ptr<SimpleInvoice> simple_invoice_;
    int last_errno_ = 0;  // the system error of the last failed write
    bool read_ = false;   // read_as_ holds what ReadIn read
    bool not_a_file_ = false;
    struct stat read_as_ {};
};

using StepWorkObjectPtr = std::shared_ptr<StepWorkObject>;

}  // namespace kolvan
}  // namespace dorvel
