#include "engine/StepWorkObject.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/EngineLog.h"
#include "engine/Kolvan.h"
#include "foundation/DurableFile.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "foundation/Handles.h"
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
#define WORK_WARN KV_UWARN("step_work_object")
#define WORK_ERROR KV_UERROR("step_work_object")

namespace durable = common::durable;

namespace {

Path FolderOf(const Path& path) {
    Path folder(path);
    folder.SetFileName("");
    return folder;
}

}  // namespace

StepWorkObject::StepWorkObject(std::shared_ptr<Kolvan> core, std::shared_ptr<AbstractStep> step,
                               const Path& src, const Path& dst)
    : core_(std::move(core)),
      step_(std::move(step)),
      src_(src.ToString()),
      dst_(dst.ToString()),
      src_folder_(FolderOf(src)),
      name_(src.GetFileName()) {}

StepWorkObject::~StepWorkObject() = default;

bool StepWorkObject::ReadIn() {
    read_ = false;
    not_a_file_ = false;
    doc_.reset();
    parsed_ = false;
    const std::string& name = name_;
    const RunFolder folder = step_->UseFolder(src_folder_, false);
    if (!folder)
        throw common::FileNotFoundException("StepWorkObject::ReadIn: unable to read", src_, folder.error);
    // Never opened unless it is a regular file (a named pipe would wait for a
    // writer, a device do what devices do); opened without blocking for the
    // moment in which it could have been replaced by one.
    const int follow = folder.users ? 0 : O_NOFOLLOW;
    struct stat st {};
    if (::fstatat(folder.fd, name.c_str(), &st, folder.users ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        throw common::FileNotFoundException("StepWorkObject::ReadIn: unable to read", src_, errno);
    common::UniqueFd fd;
    if (S_ISREG(st.st_mode))
        fd.reset(::openat(folder.fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | follow));
    if (!fd && S_ISREG(st.st_mode))
        throw common::FileNotFoundException("StepWorkObject::ReadIn: unable to read", src_, errno);
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        not_a_file_ = true;
        throw common::OpenFileException("StepWorkObject::ReadIn: not a regular file", src_, 0);
    }
    // A regular file is read whole whatever O_NONBLOCK says; a file system
    // that answers EAGAIN all the same is read again from the start without it
    // (O_NONBLOCK was the descriptor's only status flag).
    std::string text;
    int error = durable::ReadAll(fd.get(), text);
    if ((error == EAGAIN || error == EWOULDBLOCK) && ::fcntl(fd.get(), F_SETFL, 0) == 0 &&
        ::lseek(fd.get(), 0, SEEK_SET) == 0)
        error = durable::ReadAll(fd.get(), text);
    if (error != 0) throw common::ReadFileException("StepWorkObject::ReadIn: unable to read", src_, error);
    // What was read, to tell at the deletion whether the file is still it: its
    // status when the reading began (a file that changed while it was read is
    // then no longer it, and stays).
    read_as_ = st;
    read_ = true;
    doc_str_ = std::move(text);
    // The tree is parsed when a step first needs it (the read step never does).
    if (!FindRule()) return false;
    WORK_INFO << "[AbstractStep::init][" << step_->get_module_label() << " : " << FileName()
              << " : Rule: " << rule_->get_version() << "]";
    return true;
}

const std::shared_ptr<XmlDoc>& StepWorkObject::Doc() const {
    if (!parsed_) {
        parsed_ = true;
        XmlErrorDocument errors(FileName());
        doc_ = std::make_shared<XmlDoc>(doc_str_);
    }
    return doc_;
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
    // The search ends at a candidate whose existence cannot be determined
    // (here: its folder cannot be opened); the write then fails on it.
    const common::UniqueFd folder(::open(FolderOf(path).ToString().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) path.SetFileName(durable::FirstFreeName(folder.get(), durable::Numbered(path.GetFileName())));
    return path;
}

bool StepWorkObject::WriteFile(Path& path, const std::string& text) {
    last_errno_ = 0;
    const Path where = FolderOf(path);
    for (int attempt = 0;; ++attempt) {
        const RunFolder folder = step_->UseFolder(where, true);
        if (!folder) {
            // A link where a folder belongs: refused like a file that cannot be
            // written; a folder that cannot be made is the file exception.
            if (durable::IsRefusedFolder(folder.error)) {
                last_errno_ = folder.error;
                return false;
            }
            errno = folder.error;
            File::HandleLastError(where.ToString());
        }
        // Only an answer handed to the user's answer folder is for others to read
        // (the user's software reads it there); every file in the engine's own
        // folders is the user's alone.
        const mode_t mode = folder.users ? 0666 : 0600;
        std::string used;
        const int error =
            durable::WriteNewFile(folder.fd, durable::Numbered(path.GetFileName()), text, mode, &used);
        if (error == ENOENT && attempt == 0) {
            // The folder was removed since the run opened it: made anew.
            step_->ForgetFolder(where);
            continue;
        }
        if (error != 0) {
            last_errno_ = error;
            return false;
        }
        path.SetFileName(used);
        return true;
    }
}

bool StepWorkObject::AlreadyIn(const Path& folder) const {
    const RunFolder opened = step_->UseFolder(folder, false);
    return opened && !durable::FindHolding(opened.fd, durable::Numbered(FileName()), doc_str_).empty();
}

void StepWorkObject::SysErrEvent(const std::string& subject) {
    const int error = last_errno_;
    last_errno_ = 0;
    if (error == 0) return;
    step_->Report(mlError, mcSystem, error, subject, SysErrText(error));
}

bool StepWorkObject::DeleteSource() {
    const std::string& name = name_;
    const RunFolder folder = step_->UseFolder(src_folder_, false);
    int error = folder.error;
    if (folder && read_) {
        // Only the file that was read goes: one written anew under its name
        // since (the practice software's next version) waits for the next run.
        struct stat now {};
        if (::fstatat(folder.fd, name.c_str(), &now, folder.users ? 0 : AT_SYMLINK_NOFOLLOW) == 0 &&
            (now.st_dev != read_as_.st_dev || now.st_ino != read_as_.st_ino ||
             now.st_size != read_as_.st_size || now.st_mtim.tv_sec != read_as_.st_mtim.tv_sec ||
             now.st_mtim.tv_nsec != read_as_.st_mtim.tv_nsec)) {
            WORK_WARN << "[StepWorkObject][" << src_ << "][changed since it was read: not deleted, "
                      << "left for the next run]";
            return false;
        }
    }
    if (folder) {
        if (::unlinkat(folder.fd, name.c_str(), 0) == 0) return true;
        error = errno;
    }
    // The failure is the user's to know, since the file is then met again by
    // the next run.
    WORK_ERROR << "[StepWorkObject][" << src_ << "][cannot be deleted: " << SysErrText(error) << "]";
    step_->Report(mlError, mcSystem, error, src_, SysErrText(error));
    return false;
}

bool StepWorkObject::MoveTo(bool warn_not_copied) {
    Path dst(dst_);
    const bool written = WriteFile(dst, doc_str_);
    dst_ = dst.ToString();
    if (written) {
        DeleteSource();
        step_->Report(mlInfo, mcModule, 2, FileName(), step_->get_success_msg());
        step_->increment_ok_counter();
    } else {
        SysErrEvent(src_);
        if (warn_not_copied) step_->Report(mlWarning, mcModule, 3, FileName(), step_->get_error_msg());
    }
    return written;
}

void StepWorkObject::MoveToErr() {
    Path path = step_->get_config()->get_path_err();
    path.SetFileName(FileName());
    if (WriteFile(path, doc_str_)) {
        DeleteSource();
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

void StepWorkObject::CopyToOnce(const Path& folder) {
    if (AlreadyIn(folder))
        step_->Report(mlInfo, mcModule, 2, FileName(), step_->get_success_msg());
    else
        CopyTo(folder);
}

void StepWorkObject::MoveToOnce() {
    if (AlreadyIn(FolderOf(Path(dst_)))) {
        WORK_WARN << "[StepWorkObject][" << src_ << "][already stands in " << FolderOf(Path(dst_)).ToString()
                  << ": not handed over a second time]";
        FinishAndDelete();
    } else {
        MoveTo();
    }
}

void StepWorkObject::FinishAndDelete() {
    DeleteSource();
    step_->Report(mlInfo, mcModule, 2, FileName(), step_->get_success_msg());
    step_->increment_ok_counter();
}

bool StepWorkObject::Validate() {
    valid_ = false;
    const std::string name = FileName();
    try {
        const std::shared_ptr<XmlDoc>& doc = Doc();
        XmlErrorDocument errors(name);
        if (!doc || !doc->get_doc()) {
            step_->Report(mlDebug, mcModule, 0, name, "unparsable XML");
            return false;
        }
        if (!rule_) return false;
        for (const ValidatorPtr& validator : rule_->get_validators()) {
            if (!validator) continue;
            if (!validator->Apply(doc, SchemaValidationErrorHandler,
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
        const std::shared_ptr<XmlDoc>& doc = Doc();
        XmlErrorDocument errors(FileName());
        XmlDocPtr result = keys->Apply(doc);
        if (!result || !result->get_doc()) return simple_invoice_;
        // Read from the keys document's tree as from its text.
        SimpleInvoiceXmlParser parser;
        simple_invoice_ = parser.Parse(result->get_doc());
    } catch (...) {
        // A stylesheet not loaded or a document without tree: no summary.
        simple_invoice_.reset();
    }
    return simple_invoice_;
}

bool StepWorkObject::Transform() {
    if (!core_) return false;
    return Transform(core_->get_lib_version(), core_->get_machine_id());
}

bool StepWorkObject::Transform(const std::string& lib_version, const std::string& machine_id) {
    if (!rule_ || !core_) return false;
    const std::string name = FileName();
    std::string rcpt;
    // Stamped for the centre the run encrypts for and sends to.
    if (CenterInfoPtr center = core_->get_run_center()) rcpt = center->get_rcpt();
    const ParamMap params{
        {"libVersion", QuotedStr(lib_version)},
        {"machineID", QuotedStr(machine_id)},
        {"rcpt", QuotedStr(rcpt)},
        {"filename", QuotedStr(common::Utf8String(name, common::Utf8String::Detect).UTF8())},
        {"ruleName", QuotedStr(rule_->get_version())},
    };

    // All or nothing: the document changes only when every stylesheet of the
    // chain produced its result, so that nothing half-transformed (real names,
    // or pseudonyms without encryption) goes on.
    XmlDocPtr current = Doc();
    XmlErrorDocument errors(name);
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
    parsed_ = true;
    doc_str_ = std::move(text);
    return true;
}

void StepWorkObject::set_doc_as_str(const std::string& text) {
    doc_str_ = text;
    doc_ = std::make_shared<XmlDoc>(doc_str_);
    parsed_ = true;
}

void StepWorkObject::set_doc_as_xml(std::shared_ptr<XmlDoc> doc) {
    doc_ = std::move(doc);
    parsed_ = true;
    doc_str_ = doc_ && doc_->get_doc() ? doc_->ToString("UTF-8") : std::string();
}


std::string StepWorkObject::GetRuleVersion() const { return rule_ ? rule_->get_version() : ""; }

}  // namespace kolvan
}  // namespace dorvel
