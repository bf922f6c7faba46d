// The duplicate log file as another program reads it: Python's standard
// library, splitting the bytes itself.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/DuplicateLog.h"
#include "tests/support/ScopedClock.h"
#include "tests/support/TestSupport.h"

using dorvel::kolvan::DuplicateLog;
using dorvel::kolvan::SimpleInvoice;

namespace {

// Every time in the first test is an offset from this value, and the reader script gets it as an
// argument because Python cannot see the scoped clock.
constexpr std::time_t kNow = 1700000000;

// Checks the saved file line by line and prints its fields, tab-separated;
// checks that the file as it stood before the save (lines appended in the
// order added) gives the same lines once expired ones are dropped and the rest
// sorted stably by ID.
const char* const kReader = R"(
import sys
saved, appended, now = sys.argv[1], sys.argv[2], int(sys.argv[3])

def lines(path):
    data = open(path, 'rb').read()
    assert data.startswith(b'kvdl-1.1\n'), data[:20]
    assert data.endswith(b'\n')
    body = data[len(b'kvdl-1.1\n'):-1]
    return body.split(b'\n') if body else []

out = lines(saved)
for line in out:
    fields = line.split(b'|')
    assert len(fields) == 7, line
    assert fields[2].isdigit() and not fields[2].startswith(b'0'), line
    assert fields[6] in (b'0', b'1'), line
    assert int(fields[2]) > now - 2592000, line
    print('\t'.join(f.decode('latin-1') for f in fields))

kept = [l for l in lines(appended) if int(l.split(b'|')[2]) > now - 2592000]
assert sorted(kept, key=lambda l: l.split(b'|')[0]) == out, (kept, out)
)";

// Covers the expiry edge, duplicate IDs, empty fields and separator characters in one log. The
// cutoff is kNow - 2592000 = 1697408000 and an entry must be strictly later to stay, so K-0, added
// at exactly that second, is dropped while the first M-1, one second later, is kept.
TEST(DuplicateLogInterop, PythonReadsTheSavedFileFieldByField) {
    kvtest::TempDir dir;
    kvtest::ScopedClock clock(kNow - 2592000);
    const std::string path = dir.file("kolvan.log");
    DuplicateLog log(path);
    log.Load();
    // The clock is set before each Add because the third field of a line is the time of adding,
    // not the timestamp argument, which comes out sixth. ASSERT_TRUE inside the lambda leaves only
    // the lambda, so the test itself runs on after a failed Add.
    auto add = [&](std::time_t at, const char* id, const char* amount, const char* timestamp,
                   const char* ean, const char* zsr, bool storno) {
        clock.Set(at);
        ASSERT_TRUE(log.Add(std::make_shared<SimpleInvoice>(id, amount, timestamp, "2023-11-30",
                                                            "01-12345-6", ean, zsr, storno)));
    };
    add(kNow - 2592000, "K-0", "9.90", "1697400000", "7601000000009", "Z000009", false);  // expires
    add(kNow - 2591999, "M-1", "100.00", "1697400001", "7601000000001", "", false);
    add(kNow - 600, "B-2", "0.05", "1699999000", "", "Z123456", true);
    add(kNow - 500, "M-1", "100.00", "1697400001", "7601000000001", "", true);
    // A raw '|' or line break would split this entry into extra fields or lines. Each such
    // character is expected back as one space: "X|Y" becomes "X Y", and "1\r\n" becomes "1" with
    // two spaces.
    add(kNow - 400, "X|Y", "1\r\n", "", "", "", false);
    add(kNow - 300, "A-3", "12.50", "1699999100", "7601000000003", "Z777777", false);
    // The copy has to be taken before Save, which rewrites the file at the same path; the reader
    // needs the lines in append order to compare against.
    kvtest::WriteFile(dir.file("appended.log"), kvtest::ReadFile(path));
    clock.Set(kNow);
    ASSERT_TRUE(log.Save());

    kvtest::WriteFile(dir.file("reader.py"), kReader);
    std::string out;
    // A failed Python assert ends the script with a nonzero status, so the output is compared only
    // once the reader's own checks have passed.
    ASSERT_EQ(0, kvtest::RunCommand(kvtest::ShellQuote(kvtest::Python()) + " " +
                                        kvtest::ShellQuote(dir.file("reader.py")) + " " +
                                        kvtest::ShellQuote(path) + " " +
                                        kvtest::ShellQuote(dir.file("appended.log")) + " " +
                                        std::to_string(kNow),
                                    &out));
    // Rows are ordered by ID, and the two M-1 rows keep the order they were added in, the storno
    // one second. The date and the "01-12345-6" argument have no column in the file.
    EXPECT_EQ("A-3\t12.50\t" + std::to_string(kNow - 300) + "\tZ777777\t7601000000003\t1699999100\t0\n" +
                  "B-2\t0.05\t" + std::to_string(kNow - 600) + "\tZ123456\t\t1699999000\t1\n" +
                  "M-1\t100.00\t" + std::to_string(kNow - 2591999) + "\t\t7601000000001\t1697400001\t0\n" +
                  "M-1\t100.00\t" + std::to_string(kNow - 500) + "\t\t7601000000001\t1697400001\t1\n" +
                  "X Y\t1  \t" + std::to_string(kNow - 400) + "\t\t\t\t0\n",
              out);
}

// The digest of a delivered document's entry, as Python's hashlib computes it
// from the bytes: the eighth field, beside seven fields an earlier version
// reads as before.
TEST(DuplicateLogInterop, TheDigestOfADeliveredDocumentIsItsSha256) {
    kvtest::TempDir dir;
    // The CRLF, the control byte and the two-byte UTF-8 character make the digest depend on exact
    // bytes, which is why the script opens both files in binary mode.
    const std::string document = "<?xml version=\"1.0\"?>\n<invoice>Z\xc3\xbcrich\r\n\x01</invoice>";
    kvtest::WriteFile(dir.file("sent.xml"), document);
    DuplicateLog log(dir.file("kolvan.log"));
    log.Load();
    ASSERT_TRUE(log.AddDelivered(std::make_shared<SimpleInvoice>("K-1", "9.90", "1697400000", "2023-11-30",
                                                                 "01-12345-6", "", "Z000009", false),
                                 DuplicateLog::DigestOf(document)));
    // Index 1 is the first entry, after the header line. The script leaves field 2 unchecked,
    // since no clock is fixed here and the time of adding varies between runs.
    kvtest::WriteFile(dir.file("check.py"), R"(
import hashlib, sys
line = open(sys.argv[1], 'rb').read().split(b'\n')[1]
fields = line.split(b'|')
assert len(fields) == 8, line
assert fields[:2] == [b'K-1', b'9.90'] and fields[3:7] == [b'Z000009', b'', b'1697400000', b'0'], line
sent = hashlib.sha256(open(sys.argv[2], 'rb').read()).hexdigest().encode()
assert fields[7] == sent, (fields[7], sent)
print('ok')
)");
    std::string out;
    // Standard error is merged into the output so that a failed Python assert shows its values in
    // the test message.
    EXPECT_EQ(0, kvtest::RunCommand(kvtest::ShellQuote(kvtest::Python()) + " " + kvtest::ShellQuote(dir.file("check.py")) +
                                        " " + kvtest::ShellQuote(dir.file("kolvan.log")) + " " +
                                        kvtest::ShellQuote(dir.file("sent.xml")) + " 2>&1",
                                    &out))
        << out;
    EXPECT_EQ("ok\n", out);
}

}  // namespace
