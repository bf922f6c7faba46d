/*
 * Implements exceptions that own a deep copy of the exception that caused them, so a whole chain
 * can be copied, assigned and thrown again without sharing memory. Constructors and copying take a
 * cause in through the virtual Clone, which keeps its concrete type, and the destructor frees it.
 * The macro lines at the end give each subclass the overrides this depends on.
 */
#include "foundation/Exception.h"

#include <typeinfo>

namespace dorvel {
namespace common {

Exception::Exception(int code) : code_(code) {}

Exception::Exception(const std::string& message, int code) : message_(message), code_(code) {}

// An empty argument adds no separator: "not a file" with "/a" gives "not a file: /a", with "" just
// "not a file".
Exception::Exception(const std::string& message, const std::string& argument, int code)
    : message_(message), code_(code) {
    if (!argument.empty()) {
        message_ += ": ";
        message_ += argument;
    }
}

Exception::Exception(const std::string& message, const Exception& nested, int code)
    : message_(message), nested_(nested.Clone()), code_(code) {}

Exception::Exception(const Exception& other)
    : std::exception(other),
      message_(other.message_),
      nested_(other.nested_ ? other.nested_->Clone() : nullptr),
      code_(other.code_) {}

Exception& Exception::operator=(const Exception& other) {
    if (&other == this) return *this;
    // Clone first: the other's chain may hang below our own nested exception.
    Exception* copy = other.nested_ ? other.nested_->Clone() : nullptr;
    // Message and code are copied out before the delete for the same reason: in e = *e.Nested()
    // the delete destroys other itself.
    std::string message = other.message_;
    const int code = other.code_;
    delete nested_;  // may be where other lives
    nested_ = copy;
    message_ = std::move(message);
    code_ = code;
    return *this;
}

Exception::~Exception() noexcept { delete nested_; }

const char* Exception::Name() const noexcept { return "Exception"; }
const char* Exception::ClassName() const noexcept { return typeid(*this).name(); }
const char* Exception::What() const noexcept { return Name(); }
Exception* Exception::Clone() const { return new Exception(*this); }
// Throws by static type, so a subclass without its own override would be cut down to Exception
// here; the same goes for Clone.
void Exception::Rethrow() const { throw Exception(*this); }

// Nested exceptions are left out of the text; a caller who wants them follows Nested().
std::string Exception::DisplayText() const {
    std::string text = Name();
    if (!message_.empty()) {
        text += ": ";
        text += message_;
    }
    return text;
}

void Exception::ExtendedMessage(const std::string& text) {
    if (text.empty()) return;
    if (!message_.empty()) message_ += ": ";
    message_ += text;
}

// The base named here has to be the direct base named in the header, because each constructor
// hands its arguments to it.
DORVEL_IMPLEMENT_EXCEPTION(RuntimeException, Exception, "Runtime exception")
DORVEL_IMPLEMENT_EXCEPTION(IOException, RuntimeException, "I/O error")
DORVEL_IMPLEMENT_EXCEPTION(FileException, IOException, "File access error")
DORVEL_IMPLEMENT_EXCEPTION(FileExistsException, FileException, "File exists")
DORVEL_IMPLEMENT_EXCEPTION(FileNotFoundException, FileException, "File not found")
DORVEL_IMPLEMENT_EXCEPTION(FileReadOnlyException, FileException, "File is read-only")
DORVEL_IMPLEMENT_EXCEPTION(FileAccessDeniedException, FileException, "Access to file denied")
DORVEL_IMPLEMENT_EXCEPTION(CreateFileException, FileException, "Cannot create file")
DORVEL_IMPLEMENT_EXCEPTION(OpenFileException, FileException, "Cannot open file")
DORVEL_IMPLEMENT_EXCEPTION(WriteFileException, FileException, "Cannot write file")
DORVEL_IMPLEMENT_EXCEPTION(ReadFileException, FileException, "Cannot read file")
DORVEL_IMPLEMENT_EXCEPTION(ApplicationException, Exception, "Application exception")
DORVEL_IMPLEMENT_EXCEPTION(BadCastException, RuntimeException, "Bad cast exception")

}  // namespace common
}  // namespace dorvel
