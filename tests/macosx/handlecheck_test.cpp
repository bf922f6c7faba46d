// Every entry point refuses a null handle, a pointer that kvNewInstance never
// answered (whatever its tags read) and a record that was freed, with its own
// failure answer, without reading through the pointer, and lets nothing else
// happen. (A handle released by kvRelease: kvinterface_net_test.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "macosx/MacKolvan.h"
#include "macosx/kvInterface.h"
#include "tests/macosx/EntryPoints.h"
#include "tests/support/CFSupport.h"

using kvtest::CF;
using kvtest::EntryPoint;
using kvtest::EntryPoints;
using kvtest::Expected;
using kvtest::Str;

namespace {

// A record as kvNewInstance lays it out, with the given tags and object.
__kvInstance Record(const char* head, const char* tail, dorvel::kolvan::MacKolvan* object = nullptr) {
    __kvInstance r{};
    std::memcpy(r.head_tag, head, 4);
    std::memcpy(r.tail_tag, tail, 4);
    r.object = object;
    return r;
}

}  // namespace

TEST(HandleCheck, EveryEntryPointRefusesANullHandle) {
    for (const EntryPoint& e : EntryPoints()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.call(nullptr), Expected(e.failure));
    }
}

// Records that kvNewInstance never answered: the tags kvRelease leaves behind,
// half-valid or swapped tags, and valid tags, without an object and with an
// object pointer that must never be followed. kvRelease among them: it frees
// nothing it did not allocate.
TEST(HandleCheck, EveryEntryPointRefusesARecordItNeverAnswered) {
    auto* never = reinterpret_cast<dorvel::kolvan::MacKolvan*>(uintptr_t(0x10));
    const struct {
        const char* head;
        const char* tail;
        dorvel::kolvan::MacKolvan* object;
    } records[] = {{"XXXX", "XXXX", nullptr}, {"1061", "XXXX", nullptr}, {"XXXX", "4691", nullptr},
                   {"4691", "1061", nullptr}, {"1060", "4691", nullptr}, {"1061", "4691", nullptr},
                   {"1061", "4691", never}};
    for (const auto& rec : records) {
        for (const EntryPoint& e : EntryPoints()) {
            SCOPED_TRACE(std::string(e.name) + " " + rec.head + "/" + rec.tail +
                         (rec.object ? " with an object" : ""));
            __kvInstance r = Record(rec.head, rec.tail, rec.object);
            const __kvInstance before = r;
            EXPECT_EQ(e.call(&r), Expected(e.failure));
            EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << "the record was changed";
        }
    }
}

// A record with valid tags in memory that was freed again: no entry point reads
// it (the AddressSanitizer build fails on any read).
TEST(HandleCheck, EveryEntryPointRefusesAFreedRecordWithoutReadingIt) {
    for (const EntryPoint& e : EntryPoints()) {
        SCOPED_TRACE(e.name);
        auto* r = static_cast<__kvInstance*>(std::calloc(1, sizeof(__kvInstance)));
        ASSERT_NE(r, nullptr);
        *r = Record("1061", "4691");
        const uintptr_t address = reinterpret_cast<uintptr_t>(r);
        std::free(r);
        EXPECT_EQ(e.call(reinterpret_cast<__kvInstance*>(address)), Expected(e.failure));
    }
}

TEST(HandleCheck, MainThreadQueueEntriesAnswerWithoutAHandle) {
    EXPECT_GE(kvGetMainThreadCallFd(), 0);
    kvProcessMainThreadCalls();  // nothing waits: returns at once
}

TEST(HandleCheck, UTF8CopyOfAString) {
    const struct {
        const char* text;
    } rows[] = {{""}, {"abc"}, {"Gr\xC3\xBC" "\xC3\x9F" "e"}, {"\xE2\x82\xAC\xE2\x82\xAC"},
                {"\xF0\x9D\x84\x9E"}};
    for (const auto& row : rows) {
        CF s(Str(row.text));
        EXPECT_EQ(CFStringCopyUTF8String(s.str()), row.text);
    }
    EXPECT_EQ(CFStringCopyUTF8String(nullptr), "");
}
