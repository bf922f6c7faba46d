/*
 * Checks how Unzip behaves when there is no usable archive, either because opening failed or
 * because nothing was opened. Opening reports failure by exceptions, whose exact type, text and
 * code are compared. Extracting and listing without an archive do not throw; they print a line and
 * leave their target as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <typeinfo>

#include "foundation/Exception.h"
#include "foundation/Unzip.h"
#include "tests/support/TestSupport.h"

using dorvel::common::Exception;
using dorvel::common::FileNotFoundException;
using dorvel::common::Path;
using dorvel::common::RuntimeException;
using dorvel::compress::NoZipFileException;
using dorvel::compress::Unzip;

// The inputs include a bare end-record signature without the rest of the record, and 22 zero
// bytes, which have the length of an end record but no signature.
TEST(Unzip, ContentThatIsNoArchiveIsRefused) {
    for (const std::string& content : {std::string(), std::string("just some text"),
                                      std::string("PK\x05\x06", 4), std::string(22, '\0')}) {
        Unzip zip;
        try {
            zip.OpenFromContent(content);
            ADD_FAILURE() << "no exception";
        } catch (const RuntimeException& e) {
            // The handler catches a base class by reference, so typeid yields the type actually
            // thrown and a different subclass would fail here.
            EXPECT_EQ(typeid(e), typeid(NoZipFileException));
            EXPECT_EQ(e.DisplayText(), "No valid Zip File exception: No valid zip file content");
            EXPECT_EQ(e.Code(), 0);
        }
    }
}

TEST(Unzip, OpeningAFile) {
    kvtest::TempDir tmp;
    const std::string text = tmp.file("text.zip");
    kvtest::WriteFile(text, "not a zip archive");
    ASSERT_EQ(mkdir(tmp.file("folder.zip").c_str(), 0755), 0);

    struct OpenCase {
        std::string path;
        // A reference, because type_info objects cannot be copied; those named by typeid live
        // until the program ends.
        const std::type_info& type;
        std::string display;
    };
    const std::vector<OpenCase> cases = {
        {tmp.file("missing.zip"), typeid(FileNotFoundException),
         "File not found: file not found: " + tmp.file("missing.zip")},
        {tmp.file("folder.zip"), typeid(FileNotFoundException),
         "File not found: file not found: " + tmp.file("folder.zip")},
        {text, typeid(NoZipFileException), "No valid Zip File exception: No valid zip file: " + text},
    };
    for (const auto& c : cases) {
        // Form 0 passes a string and form 1 a Path; both overloads must fail in the same way.
        for (int form = 0; form < 2; ++form) {
            Unzip zip;
            try {
                if (form == 0)
                    zip.Open(c.path);
                else
                    zip.Open(Path(c.path));
                ADD_FAILURE() << "no exception for " << c.path;
            } catch (const Exception& e) {
                EXPECT_EQ(typeid(e), c.type);
                EXPECT_EQ(e.DisplayText(), c.display);
                EXPECT_EQ(e.Code(), 0);
            }
        }
    }
}

TEST(Unzip, WithoutAnArchiveNothingIsExtracted) {
    Unzip zip;
    EXPECT_EQ(zip.get_options(), 0u);
    zip.set_options(Unzip::kNoFolderNames);
    EXPECT_EQ(zip.get_options(), 1u);
    EXPECT_THROW(zip.OpenFromContent("no zip"), NoZipFileException);  // stays closed

    kvtest::TempDir tmp;
    std::map<std::string, std::string> files = {{"kept", "x"}};
    testing::internal::CaptureStdout();
    zip.ExtractAllFiles(files);
    zip.ExtractAllFiles(Path(tmp.path(), true));
    EXPECT_TRUE(zip.GetFileList().empty());
    // One line for each of the three calls: into the map, into the folder, and the listing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "error -102 with zipfile in unzGetGlobalInfo \n"
              "error -102 with zipfile in unzGetGlobalInfo \n"
              "error -102 with zipfile in unzGetGlobalInfo \n");
    EXPECT_EQ(files.size(), 1u);
}
