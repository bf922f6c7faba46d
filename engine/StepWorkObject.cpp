#include "engine/StepWorkObject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/DurableFile.h"
#include "engine/EngineLog.h"
#include "engine/Kolvan.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Utf8String.h"
#include "model/Config.h"
#include "model/DocumentLoader.h"
#include "model/Rule.h"
#include "model/SimpleInvoice.h"
#include "model/XmlDoc.h"
#include "model/XmlErrors.h"
#include "transport/ClientIdentity.h"

namespace dorvel {
namespace kolvan {

using common::File;
using common::Path;

#define WORK_DEBUG KV_UDEBUG("step_work_object")
#define WORK_INFO KV_UINFO("step_work_object")
#define WORK_ERROR KV_UERROR("step_work_object")

namespace {

// The numbered names of one file: the name itself, then base.1.ext,
// base.2.ext ... with base and extension taken once from the first name.
class NameSearch {
public:
    explicit NameSearch(const Path& path) : base_(path.GetBaseName()), ext_(path.GetExtension()) {}

    // Moves the path to the first candidate from the current one on that
    // names nothing. The search ends as well at a candidate whose existence
    // cannot be determined; opening it then fails and says why.
    void FirstFree(Path& path) {
        struct stat st {};
        while (::lstat(path.ToString().c_str(), &st) == 0) Next(path);
    }

    void Next(Path& path) {
        char name[1024];
        std::snprintf(name, sizeof name, "%s.%d.%s", base_.c_str(), n_, ext_.c_str());
        ++n_;
        path.SetFileName(name);
    }

private:
    std::string base_;
    std::string ext_;
    int n_ = 1;
};

Path FolderOf(const Path& path) {
    Path folder(path);
    folder.SetFileName("");
    return folder;
}

}  // namespace

StepWorkObject::StepWorkObject(std::shared_ptr<Kolvan> core, std::shared_ptr<AbstractStep> step,
                               const Path& src, const Path& dst)
    : core_(std::move(core)), step_(std::move(step)), src_(src.ToString()), dst_(dst.ToString()) {}

StepWorkObject::~StepWorkObject() = default;

bool StepWorkObject::ReadIn() {
    FileDocumentLoader loader;
    doc_str_ = loader.LoadDocument(src_);
    {
        XmlErrorDocument errors(FileName());
        doc_ = std::make_shared<XmlDoc>(doc_str_);
    }
    if (!FindRule()) return false;
    WORK_INFO << "[AbstractStep::init][" << step_->get_module_label() << " : " << FileName()
              << " : Rule: " << rule_->get_version() << "]";
    return true;
}

bool StepWorkObject::FindRule() {
    rule_.reset();
    std::shared_ptr<ClientConfig> config = core_ ? core_->get_config() : nullptr;
    if (!config) return false;
    try {
        rule_ = config->FindRule(doc_str_);
    } catch (const common::Exception& e) {
        // A rule without expression: the file is treated as matching none.
        WORK_ERROR << "[StepWorkObject::FindRule][" << FileName() << "]["
                   << e.DisplayText() << "]";
        rule_.reset();
    }
    return static_cast<bool>(rule_);
}

Path StepWorkObject::MakeUniqueFilename(Path& path) {
    NameSearch(path).FirstFree(path);
    return path;
}

bool StepWorkObject::WriteFile(Path& path, const std::string& text) {
    last_errno_ = 0;
    NameSearch search(path);
    search.FirstFree(path);
    const Path folder = FolderOf(path);
    File(folder).CreateDirs(kPrivateFolderMode);

    // A move must not open the file to more users than its source was: the
    // copy takes the source's permission bits (the user's alone without one).
    mode_t mode = 0600;
    struct stat source {};
    if (::stat(src_.c_str(), &source) == 0) mode = source.st_mode & 0777;

    int fd = -1;
    for (;;) {
        fd = ::open(path.ToString().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
        if (fd >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EEXIST) {
            last_errno_ = errno;
            return false;
        }
        // Taken since it was found free: the next free name.
        search.Next(path);
        search.FirstFree(path);
    }

    int error = durable::WriteAndSync(fd, text);
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) error = durable::SyncFolder(folder.ToString());
    if (error != 0) {
        // Nothing half-written stays behind under the name.
        ::unlink(path.ToString().c_str());
        last_errno_ = error;
        return false;
    }
    return true;
}

void StepWorkObject::SysErrEvent(const std::string& subject) {
    const int error = last_errno_;
    last_errno_ = 0;
    if (error == 0) return;
    step_->Report(mlError, mcSystem, error, subject, SysErrText(error));
}

namespace {

// Removes the source of a completed copy; the failure is the user's to know,
// since the file is then met again by the next run.
void DeleteSource(const AbstractStep& step, const std::string& path) {
    if (::unlink(path.c_str()) == 0) return;
    const int error = errno;
    KV_UERROR("step_work_object") << "[StepWorkObject][" << path << "][cannot be deleted: "
                                  << SysErrText(error) << "]";
    step.Report(mlError, mcSystem, error, path, SysErrText(error));
}

}  // namespace

void StepWorkObject::MoveTo() {
    Path dst(dst_);
    const bool written = WriteFile(dst, doc_str_);
    dst_ = dst.ToString();
    if (written) {
        DeleteSource(*step_, src_);
        step_->Report(mlInfo, mcModule, 2, FileName(), step_->get_success_msg());
        step_->increment_ok_counter();
    } else {
        SysErrEvent(src_);
        step_->Report(mlWarning, mcModule, 3, FileName(), step_->get_error_msg());
    }
}

void StepWorkObject::MoveToErr() {
    Path path = step_->get_config()->get_path_err();
    path.SetFileName(FileName());
    if (WriteFile(path, doc_str_)) {
        DeleteSource(*step_, src_);
        step_->increment_err_counter();
    } else {
        last_errno_ = 0;
        step_->Report(mlWarning, mcModule, 3, src_, step_->get_error_msg());
    }
}

void StepWorkObject::CopyTo(const Path& folder) {
    Path path(folder);
    path.SetFileName(FileName());
    if (WriteFile(path, doc_str_)) {
        step_->Report(mlInfo, mcModule, 2, FileName(), step_->get_success_msg());
    } else {
        SysErrEvent(src_);
        step_->Report(mlWarning, mcModule, 3, FileName(), step_->get_error_msg());
    }
}

void StepWorkObject::FinishAndDelete() {
    DeleteSource(*step_, src_);
    step_->Report(mlInfo, mcModule, 2, FileName(), step_->get_success_msg());
    step_->increment_ok_counter();
}

bool StepWorkObject::Validate() {
    valid_ = false;
    const std::string name = FileName();
    try {
        XmlErrorDocument errors(name);
        if (!doc_ || !doc_->get_doc()) {
            step_->Report(mlDebug, mcModule, 0, name, "unparsable XML");
            return false;
        }
        if (!rule_) return false;
        for (const ValidatorPtr& validator : rule_->get_validators()) {
            if (!validator) continue;
            if (!validator->Apply(doc_, SchemaValidationErrorHandler,
                                  static_cast<void**>(static_cast<void*>(this)))) {
                valid_ = false;
                step_->Report(mlDebug, mcModule, 0, name, "no valid XML");
                return false;
            }
            valid_ = true;
            step_->Report(mlDebug, mcModule, 0, name, "valid XML");
        }
        return valid_;
    } catch (...) {
        valid_ = false;
        ::dorvel::log::LogMessage("step_work_object.cpp", __LINE__, ::dorvel::log::kError,
                                  *::dorvel::log::Logger::getLogger())
            .log("[StepWorkObject::Validate][%s][exception while validating]", name.c_str());
        return false;
    }
}

void StepWorkObject::SchemaValidationErrorHandler(void* context, xmlErrorPtr error) {
    if (!context || !error || error->level <= XML_ERR_NONE) return;
    auto* work = static_cast<StepWorkObject*>(context);
    try {
        std::string text = "VALIDATION ERROR: line " + std::to_string(error->line) + ", column " +
                           std::to_string(error->int2) + ", ";
        if (error->message) text += error->message;
        work->step_->Report(mlDebug, mcModule, 0, work->FileName(), text);
    } catch (...) {
        // Nothing may leave a libxml2 callback.
    }
}

std::shared_ptr<SimpleInvoice> StepWorkObject::MakeSimpleInvoice() {
    simple_invoice_.reset();
    TransformerPtr keys = rule_ ? rule_->get_duplicate_check_transformer() : TransformerPtr();
    if (!keys) return simple_invoice_;
    try {
        XmlErrorDocument errors(FileName());
        XmlDocPtr result = keys->Apply(doc_);
        if (!result || !result->get_doc()) return simple_invoice_;
        SimpleInvoiceXmlParser parser;
        simple_invoice_ = parser.Parse(result->ToString("UTF-8"));
    } catch (...) {
        // A stylesheet not loaded or a document without tree: no summary.
        simple_invoice_.reset();
    }
    return simple_invoice_;
}

bool StepWorkObject::Transform() {
    if (!rule_ || !core_) return false;
    const std::string name = FileName();
    std::string rcpt;
    // Stamped for the centre the run encrypts for and sends to.
    if (CenterInfoPtr center = core_->get_run_center()) rcpt = center->get_rcpt();
    const ParamMap params{
        {"libVersion", QuotedStr(core_->get_lib_version())},
        {"machineID", QuotedStr(core_->get_machine_id())},
        {"rcpt", QuotedStr(rcpt)},
        {"filename", QuotedStr(common::Utf8String(name, common::Utf8String::Detect).UTF8())},
        {"ruleName", QuotedStr(rule_->get_version())},
    };

    // All or nothing: the document changes only when every stylesheet of the
    // chain produced its result, so that nothing half-transformed (real names,
    // or pseudonyms without encryption) goes on.
    XmlErrorDocument errors(name);
    XmlDocPtr current = doc_;
    int applied = 0;
    for (const TransformerPtr& transformer : rule_->get_transformers()) {
        if (!transformer) continue;
        XmlDocPtr result;
        try {
            transformer->set_params(params);
            result = transformer->Apply(current);
        } catch (...) {
            result.reset();
        }
        if (!result || !result->get_doc()) {
            WORK_ERROR << "[StepWorkObject::Transform][" << name << "][stylesheet "
                       << transformer->get_name() << " produced no document]";
            return false;
        }
        current = std::move(result);
        ++applied;
    }
    if (applied == 0) return false;
    std::string text;
    try {
        text = current->ToString("UTF-8");
    } catch (...) {
        return false;
    }
    doc_ = std::move(current);
    doc_str_ = std::move(text);
    return true;
}

void StepWorkObject::set_doc_as_str(const std::string& text) {
    doc_str_ = text;
    doc_ = std::make_shared<XmlDoc>(doc_str_);
}

void StepWorkObject::set_doc_as_xml(std::shared_ptr<XmlDoc> doc) {
    doc_ = std::move(doc);
    doc_str_ = doc_ && doc_->get_doc() ? doc_->ToString("UTF-8") : std::string();
}

std::string StepWorkObject::FileName() const { return get_src_file_path().GetFileName(); }

std::string StepWorkObject::GetRuleVersion() const { return rule_ ? rule_->get_version() : ""; }

}  // namespace kolvan
}  // namespace dorvel
