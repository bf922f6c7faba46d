// Every entry point refuses a null handle and a record whose tags are not both
// valid, with its own failure answer, and lets nothing else happen.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "macosx/MacKolvan.h"
#include "macosx/kvInterface.h"
#include "tests/support/CFSupport.h"

using kvtest::CF;
using kvtest::Str;

namespace {

enum class Failure { kCode, kNull, kFalse, kZero };

struct EntryPoint {
    const char* name;
    Failure failure;
    // Calls the entry point and answers what it answered as a number (an object
    // is released and answers 1).
    std::function<int64_t(__kvInstance*)> call;
};

int64_t Obj(CFTypeRef r) {
    CFRelease(r);
    return r ? 1 : 0;
}

std::vector<EntryPoint> EntryPoints() {
    CFStringRef s = CFSTR("x");
    return {
        {"kvRelease", Failure::kCode, [](__kvInstance* h) { return kvRelease(h); }},
        {"kvGetKolvanVersion", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetKolvanVersion(h)); }},
        {"kvGetTrustCenters", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetTrustCenters(h)); }},
        {"kvGetTrustCenter", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetTrustCenter(h)); }},
        {"kvSetTrustCenter", Failure::kCode, [s](__kvInstance* h) { return kvSetTrustCenter(h, s); }},
        {"kvGetInputDirectory", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetInputDirectory(h)); }},
        {"kvSetInputDirectory", Failure::kCode, [s](__kvInstance* h) { return kvSetInputDirectory(h, s); }},
        {"kvGetOutputDirectory", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetOutputDirectory(h)); }},
        {"kvSetOutputDirectory", Failure::kCode, [s](__kvInstance* h) { return kvSetOutputDirectory(h, s); }},
        {"kvGetWorkDirectory", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetWorkDirectory(h)); }},
        {"kvSetWorkDirectory", Failure::kCode, [s](__kvInstance* h) { return kvSetWorkDirectory(h, s); }},
        {"kvGetZsrDownFilter", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetZsrDownFilter(h)); }},
        {"kvSetZsrDownFilter", Failure::kCode, [s](__kvInstance* h) { return kvSetZsrDownFilter(h, s); }},
        {"kvGetWithArchive", Failure::kFalse, [](__kvInstance* h) { return kvGetWithArchive(h); }},
        {"kvSetWithArchive", Failure::kCode, [](__kvInstance* h) { return kvSetWithArchive(h, 1); }},
        {"kvGetAsasLogin", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetAsasLogin(h)); }},
        {"kvSetAsasLogin", Failure::kCode, [s](__kvInstance* h) { return kvSetAsasLogin(h, s); }},
        {"kvGetDebug", Failure::kFalse, [](__kvInstance* h) { return kvGetDebug(h); }},
        {"kvSetDebug", Failure::kCode, [](__kvInstance* h) { return kvSetDebug(h, 1); }},
        {"kvGetAutoUpdate", Failure::kFalse, [](__kvInstance* h) { return kvGetAutoUpdate(h); }},
        {"kvSetAutoUpdate", Failure::kCode, [](__kvInstance* h) { return kvSetAutoUpdate(h, 1); }},
        {"kvGetResponseMessagesEnabled", Failure::kFalse, [](__kvInstance* h) { return kvGetResponseMessagesEnabled(h); }},
        {"kvSetResponseMessagesEnabled", Failure::kCode, [](__kvInstance* h) { return kvSetResponseMessagesEnabled(h, 1); }},
        {"kvGetTrustCenterID", Failure::kZero, [](__kvInstance* h) { return kvGetTrustCenterID(h); }},
        {"kvSetTrustCenterID", Failure::kCode, [](__kvInstance* h) { return kvSetTrustCenterID(h, 7); }},
        {"kvGetEan", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetEan(h)); }},
        {"kvGetEsr", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetEsr(h)); }},
        {"kvGetTcTel", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetTcTel(h)); }},
        {"kvGetVcLog", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetVcLog(h)); }},
        {"kvGetSession", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetSession(h)); }},
        {"kvGetAsasVersion", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetAsasVersion(h)); }},
        {"kvGetAsasLogins", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetAsasLogins(h)); }},
        {"kvGetUpdateAvailable", Failure::kFalse, [](__kvInstance* h) { return kvGetUpdateAvailable(h); }},
        {"kvGetUpdateMsg", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetUpdateMsg(h)); }},
        {"kvGetWithPDF", Failure::kFalse, [](__kvInstance* h) { return kvGetWithPDF(h); }},
        {"kvSetWithPDF", Failure::kCode, [](__kvInstance* h) { return kvSetWithPDF(h, 1); }},
        {"kvGetEsrPDF", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetEsrPDF(h)); }},
        {"kvGetTCUpdateURL", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetTCUpdateURL(h)); }},
        {"kvGetTCCertsURL", Failure::kNull, [](__kvInstance* h) { return Obj(kvGetTCCertsURL(h)); }},
        {"kvAuto", Failure::kCode, [](__kvInstance* h) { return kvAuto(h); }},
        {"kvAutoOne", Failure::kCode, [s](__kvInstance* h) { return kvAutoOne(h, s); }},
        {"kvRead", Failure::kCode, [](__kvInstance* h) { return kvRead(h); }},
        {"kvCheck", Failure::kCode, [](__kvInstance* h) { return kvCheck(h); }},
        {"kvAnonymize", Failure::kCode, [](__kvInstance* h) { return kvAnonymize(h); }},
        {"kvSend", Failure::kCode, [](__kvInstance* h) { return kvSend(h); }},
        {"kvWrite", Failure::kCode, [](__kvInstance* h) { return kvWrite(h); }},
        {"kvCancel", Failure::kCode, [](__kvInstance* h) { return kvCancel(h); }},
        {"kvOpenSession", Failure::kCode, [](__kvInstance* h) { return kvOpenSession(h); }},
        {"kvCloseSession", Failure::kCode, [](__kvInstance* h) { return kvCloseSession(h); }},
    };
}

int64_t Expected(Failure f) { return f == Failure::kCode ? 1000 : 0; }

// A record as kvNewInstance lays it out, with the given tags and no object.
__kvInstance Record(const char* head, const char* tail) {
    __kvInstance r{};
    std::memcpy(r.head_tag, head, 4);
    std::memcpy(r.tail_tag, tail, 4);
    return r;
}

}  // namespace

TEST(HandleCheck, EveryEntryPointRefusesANullHandle) {
    for (const EntryPoint& e : EntryPoints()) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.call(nullptr), Expected(e.failure));
    }
}

// Records with tags that kvRelease leaves behind, half-valid or swapped tags,
// and valid tags without an object behind them (no core). kvRelease is left out
// for the last kind: it would free the record.
TEST(HandleCheck, EveryEntryPointRefusesARecordWithBadTagsOrNoCore) {
    const struct {
        const char* head;
        const char* tail;
    } records[] = {{"XXXX", "XXXX"}, {"1061", "XXXX"}, {"XXXX", "4691"},
                   {"4691", "1061"}, {"1060", "4691"}, {"1061", "4691"}};
    for (const auto& rec : records) {
        const bool validTags = std::string(rec.head, 4) == "1061" && std::string(rec.tail, 4) == "4691";
        for (const EntryPoint& e : EntryPoints()) {
            if (validTags && std::string(e.name) == "kvRelease") continue;
            SCOPED_TRACE(std::string(e.name) + " " + rec.head + "/" + rec.tail);
            __kvInstance r = Record(rec.head, rec.tail);
            const __kvInstance before = r;
            EXPECT_EQ(e.call(&r), Expected(e.failure));
            EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << "the record was changed";
        }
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
