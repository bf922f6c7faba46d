/*
 * Drives the exception classes through creation, cloning, rethrowing, message building and
 * nesting. A table of type-erased records lets one loop put the same checks to each listed class,
 * and the later tests build their objects directly. Much of the checking is about the dynamic
 * type: a clone or a rethrow through a base reference must not slice the object down to its base.
 * The nesting test shows that an exception owns private copies of its causes, so chains may be
 * copied, assigned and destroyed independently of each other.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <typeinfo>

#include "foundation/Exception.h"

using namespace dorvel::common;

namespace {

struct Member {
    const char* displayName;
    // Hands over a raw owning pointer; the caller must wrap or delete it.
    std::function<Exception*(const std::string&)> make;
    // Compares the dynamic type for equality, so an object of a derived class does not pass.
    std::function<bool(const Exception&)> isExactly;
    std::function<void(const Exception&)> rethrowAndCatchOwnType;
};

// T survives only inside the three lambdas, which is how different classes fit into one vector. T
// needs a constructor taking a message and a code; the fixed code 7 is what the loop later expects
// from the clone.
template <class T>
Member M(const char* name) {
    return Member{
        name,
        [](const std::string& msg) -> Exception* { return new T(msg, 7); },
        [](const Exception& e) { return typeid(e) == typeid(T); },
        [](const Exception& e) {
            try {
                e.Rethrow();
            } catch (const T& caught) {
                // The handler also accepts classes derived from T, and for T = Exception it
                // accepts the whole family, so the exact type is checked again here.
                EXPECT_EQ(typeid(caught), typeid(T));
                EXPECT_EQ(caught.Message(), e.Message());
                EXPECT_EQ(caught.Code(), e.Code());
                return;
            } catch (...) {
            }
            // Reached when nothing was thrown as well as when another type was caught; only the
            // matching handler returns before it.
            ADD_FAILURE() << "Rethrow not caught as its own type: " << e.Name();
        }};
}

}  // namespace

TEST(ExceptionFamily, EveryMemberHasItsNameCloneAndRethrow) {
    const std::vector<Member> members = {
        M<Exception>("Exception"),
        M<RuntimeException>("Runtime exception"),
        M<IOException>("I/O error"),
        M<FileException>("File access error"),
        M<FileExistsException>("File exists"),
        M<FileNotFoundException>("File not found"),
        M<FileReadOnlyException>("File is read-only"),
        M<FileAccessDeniedException>("Access to file denied"),
        M<CreateFileException>("Cannot create file"),
        M<OpenFileException>("Cannot open file"),
        M<WriteFileException>("Cannot write file"),
        M<ReadFileException>("Cannot read file"),
        M<ApplicationException>("Application exception"),
        M<BadCastException>("Bad cast exception"),
    };
    for (const auto& m : members) {
        SCOPED_TRACE(m.displayName);
        std::unique_ptr<Exception> e(m.make("boom"));
        EXPECT_STREQ(e->Name(), m.displayName);
        EXPECT_STREQ(e->What(), m.displayName);  // the display name, not the message
        // typeid evaluates an operand of polymorphic type, so a plain reference keeps the smart
        // pointer's operator call out of it.
        const Exception& made = *e;
        EXPECT_STREQ(e->ClassName(), typeid(made).name());
        EXPECT_EQ(e->DisplayText(), std::string(m.displayName) + ": boom");
        std::unique_ptr<Exception> clone(e->Clone());
        EXPECT_TRUE(m.isExactly(*clone));
        EXPECT_EQ(clone->Message(), "boom");
        EXPECT_EQ(clone->Code(), 7);
        m.rethrowAndCatchOwnType(*e);
    }
}

TEST(ExceptionFamily, HierarchyAsDeclared) {
    // The upcast comes first so that dynamic_cast has to look at the real object at run time. The
    // temporary lives until the end of the full expression, so the cast reads a live object.
    EXPECT_NE(dynamic_cast<const RuntimeException*>(static_cast<const Exception*>(
                  std::make_unique<FileNotFoundException>(0).get())),
              nullptr);
    ApplicationException app(0);
    // ApplicationException stands beside the RuntimeException branch, not below it.
    EXPECT_EQ(dynamic_cast<RuntimeException*>(static_cast<Exception*>(&app)), nullptr);
    FileReadOnlyException ro(0);
    EXPECT_NE(dynamic_cast<IOException*>(static_cast<Exception*>(&ro)), nullptr);
    // The inherited lower-case what() gives just the standard library's generic text; the display
    // name comes from What().
    EXPECT_STREQ(ro.what(), std::exception().what());
}

TEST(ExceptionFamily, ConstructorsAndMessageRules) {
    struct Case {
        Exception e;
        std::string message;
        int code;
        std::string display;
    } cases[] = {
        {Exception(3), "", 3, "Exception"},
        {Exception("msg", 0), "msg", 0, "Exception: msg"},
        {Exception("msg", "", 0), "msg", 0, "Exception: msg"},
        {Exception("msg", "arg", 1), "msg: arg", 1, "Exception: msg: arg"},
        {Exception("", "arg", 0), ": arg", 0, "Exception: : arg"},
    };
    // The two-string constructor adds ": " and the second text only if that text is not empty,
    // whatever the first one is: "" with "arg" gives ": arg". DisplayText likewise leaves out the
    // separator for an empty message, so code 3 alone shows "Exception".
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.Message(), c.message);
        EXPECT_EQ(c.e.Code(), c.code);
        EXPECT_EQ(c.e.DisplayText(), c.display);
        EXPECT_EQ(c.e.Nested(), nullptr);
    }

    // Unlike the constructor, ExtendedMessage puts no separator after an empty message: "first"
    // stays "first", and "second" then makes "first: second". An empty argument changes nothing.
    Exception e(0);
    e.ExtendedMessage("");
    EXPECT_EQ(e.Message(), "");
    e.ExtendedMessage("first");
    EXPECT_EQ(e.Message(), "first");
    e.ExtendedMessage("second");
    EXPECT_EQ(e.Message(), "first: second");
    e.ExtendedMessage("");
    EXPECT_EQ(e.Message(), "first: second");
}

TEST(ExceptionFamily, NestedChainsSurviveCopyAssignAndSelfAssign) {
    FileNotFoundException leaf("leaf", 2);
    RuntimeException middle("middle", leaf, 0);
    auto outer = std::make_unique<ApplicationException>("outer", middle, 0);

    ASSERT_NE(outer->Nested(), nullptr);
    EXPECT_NE(outer->Nested(), &middle);  // a private copy
    const Exception& nested = *outer->Nested();
    EXPECT_EQ(typeid(nested), typeid(RuntimeException));
    ASSERT_NE(nested.Nested(), nullptr);
    const Exception& innermost = *nested.Nested();
    EXPECT_EQ(typeid(innermost), typeid(FileNotFoundException));
    EXPECT_EQ(outer->Nested()->Nested()->Code(), 2);

    {
        // The inner scope destroys the copy before the original is read again, so a node shared by
        // both chains would already be freed by then.
        ApplicationException copy(*outer);
        EXPECT_NE(copy.Nested(), outer->Nested());
        EXPECT_EQ(copy.Nested()->Nested()->Message(), "leaf");
    }
    EXPECT_EQ(outer->Nested()->Nested()->Message(), "leaf");  // copy gone, original intact

    // Starts with code 9 so that the 0 expected below can only come from the assignment.
    ApplicationException assigned(9);
    assigned = *outer;
    EXPECT_EQ(assigned.Message(), "outer");
    EXPECT_EQ(assigned.Code(), 0);
    EXPECT_EQ(assigned.Nested()->Nested()->Message(), "leaf");

    const Exception* before = assigned.Nested();
    auto& self = assigned;
    assigned = self;
    // The same address shows that self-assignment neither frees nor clones the nested exception
    // again.
    EXPECT_EQ(assigned.Nested(), before);
    EXPECT_EQ(assigned.Message(), "outer");

    // Assigning from an exception that lives inside our own chain.
    Exception chain("top", Exception("inner", Exception("innermost", 5), 4), 3);
    // Taken beforehand because the source does not outlive the assignment. The chain top(3),
    // inner(4), innermost(5) must become inner(4), innermost(5).
    Exception innerCopy(*chain.Nested());
    chain = *chain.Nested();  // the source is freed by the assignment itself
    EXPECT_EQ(chain.Message(), innerCopy.Message());
    EXPECT_EQ(chain.Code(), 4);
    ASSERT_NE(chain.Nested(), nullptr);
    EXPECT_EQ(chain.Nested()->Message(), "innermost");

    outer.reset();
    EXPECT_EQ(assigned.Nested()->Message(), "middle");
}

TEST(ExceptionFamily, RethrowThroughBaseReferenceKeepsDynamicType) {
    FileNotFoundException original("gone", 2);
    const Exception& base = original;
    try {
        // A plain throw of this reference would copy only the static type Exception, and the
        // handler below would not match.
        base.Rethrow();
        FAIL();
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(e.DisplayText(), "File not found: gone");
    }
    std::unique_ptr<Exception> clone(base.Clone());
    const Exception& copy = *clone;
    EXPECT_EQ(typeid(copy), typeid(FileNotFoundException));
}
