// The exception family through which the framework reports its failures.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>

namespace dorvel {
namespace common {

// Root of the family and an ordinary value: copying one copies its whole chain of nested
// exceptions, so the copy can outlive the original. A handler can catch a member by reference to
// this class and still reach the real type's name, clone and rethrow through the virtual methods.
class Exception : public std::exception {
public:
    // Leaves the message empty, so DisplayText gives the name alone.
    explicit Exception(int code);
    Exception(const std::string& message, int code);
    Exception(const std::string& message, const std::string& argument, int code);
    // Clones nested, so a caught exception may be passed by reference and end with its handler.
    Exception(const std::string& message, const Exception& nested, int code);
    Exception(const Exception& other);
    // Takes over message, nested chain and code, but not the type: a FileException assigned from a
    // FileNotFoundException still answers "File access error" from Name(). The source may be part
    // of this object's own chain.
    Exception& operator=(const Exception& other);
    ~Exception() noexcept override;

    virtual const char* Name() const noexcept;
    // The type_info name of the real class; its spelling depends on the compiler and may be
    // mangled, so it suits diagnosis rather than display.
    virtual const char* ClassName() const noexcept;
    virtual const char* What() const noexcept;
    // The caller owns the result and must delete it. A subclass has to override this, or its
    // clones lose their type.
    virtual Exception* Clone() const;
    // Throws a copy with its real type, where a plain throw of a base reference would throw only
    // the base part.
    [[noreturn]] virtual void Rethrow() const;

    // Display name of the dynamic class, then ": " and the message when there is one.
    std::string DisplayText() const;
    // Appends text to the message, separated by ": " when the message is not empty.
    void ExtendedMessage(const std::string& text);

    // The reference stays good until the exception is assigned to, extended by ExtendedMessage or
    // destroyed.
    const std::string& Message() const noexcept { return message_; }
    // Null when there is no cause. The pointer still belongs to this exception and must not be
    // deleted; calling Nested() on each result walks the chain.
    const Exception* Nested() const noexcept { return nested_; }
    int Code() const noexcept { return code_; }

private:
    std::string message_;
    // Owned, and not shared between two exceptions, which is why copying, assignment and
    // destruction are written out by hand.
    Exception* nested_ = nullptr;
    int code_ = 0;
};

// Declares one member of the family: same constructors as the root, its own
// display name, clone and rethrow.
#define DORVEL_DECLARE_EXCEPTION(CLS, BASE)                                          \
    class CLS : public BASE {                                                        \
    public:                                                                          \
        explicit CLS(int code);                                                      \
        CLS(const std::string& message, int code);                                   \
        CLS(const std::string& message, const std::string& argument, int code);      \
        CLS(const std::string& message, const ::dorvel::common::Exception& nested,   \
            int code);                                                               \
        CLS(const CLS& other);                                                       \
        CLS& operator=(const CLS& other);                                            \
        ~CLS() noexcept override;                                                    \
        const char* Name() const noexcept override;                                  \
        const char* ClassName() const noexcept override;                             \
        ::dorvel::common::Exception* Clone() const override;                         \
        [[noreturn]] void Rethrow() const override;                                  \
    };

// Defines the members declared with DORVEL_DECLARE_EXCEPTION (in a .cpp file, inside
// the class's namespace).
#define DORVEL_IMPLEMENT_EXCEPTION(CLS, BASE, NAME)                                  \
    CLS::CLS(int code) : BASE(code) {}                                               \
    CLS::CLS(const std::string& message, int code) : BASE(message, code) {}          \
    CLS::CLS(const std::string& message, const std::string& argument, int code)      \
        : BASE(message, argument, code) {}                                           \
    CLS::CLS(const std::string& message, const ::dorvel::common::Exception& nested,  \
             int code)                                                               \
        : BASE(message, nested, code) {}                                             \
    CLS::CLS(const CLS& other) : BASE(other) {}                                      \
    CLS& CLS::operator=(const CLS& other) {                                          \
        BASE::operator=(other);                                                      \
        return *this;                                                                \
    }                                                                                \
    CLS::~CLS() noexcept {}                                                          \
    const char* CLS::Name() const noexcept { return NAME; }                          \
    const char* CLS::ClassName() const noexcept { return typeid(*this).name(); }     \
    ::dorvel::common::Exception* CLS::Clone() const { return new CLS(*this); }       \
    void CLS::Rethrow() const { throw CLS(*this); }

// A base has to be declared above its subclasses. Handlers go from narrow to wide: a
// FileNotFoundException is also caught as FileException, IOException, RuntimeException or
// Exception, while an ApplicationException passes a RuntimeException handler by.
DORVEL_DECLARE_EXCEPTION(RuntimeException, Exception)
DORVEL_DECLARE_EXCEPTION(IOException, RuntimeException)
DORVEL_DECLARE_EXCEPTION(FileException, IOException)
DORVEL_DECLARE_EXCEPTION(FileExistsException, FileException)
DORVEL_DECLARE_EXCEPTION(FileNotFoundException, FileException)
DORVEL_DECLARE_EXCEPTION(FileReadOnlyException, FileException)
DORVEL_DECLARE_EXCEPTION(FileAccessDeniedException, FileException)
DORVEL_DECLARE_EXCEPTION(CreateFileException, FileException)
DORVEL_DECLARE_EXCEPTION(OpenFileException, FileException)
DORVEL_DECLARE_EXCEPTION(WriteFileException, FileException)
DORVEL_DECLARE_EXCEPTION(ReadFileException, FileException)
DORVEL_DECLARE_EXCEPTION(ApplicationException, Exception)
DORVEL_DECLARE_EXCEPTION(BadCastException, RuntimeException)

}  // namespace common
}  // namespace dorvel
