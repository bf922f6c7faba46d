// A HIN client stand-in with the environment that makes the framework find it:
// the Application Support folder (for the whitelist), the tool first on PATH and
// the tool's state file. Also the check that Trust Center traffic went through
// the stand-in's proxy.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/Peers.h"
#include "tests/support/TestSupport.h"

namespace kvtest {

struct HinSetup {
    explicit HinSetup(const std::string& knobs = "{}", const std::vector<std::string>& args = {})
        : hin(knobs, args), tool("KV_HINCLIENTINFO", hin.ToolFile()) {}

    // The whitelist file below the Application Support folder.
    void Whitelist(const std::vector<std::string>& lines) const { WriteHinWhitelist(home.path(), lines); }
    // The whitelist file's bytes as they stand.
    void WhitelistText(const std::string& text) const {
        WriteHinWhitelist(home.path(), {});
        WriteFile(WhitelistPath(), text);
    }
    std::string WhitelistPath() const { return HinWhitelistPath(home.path()); }

    TempDir home;
    ScopedEnv dataHome{"XDG_DATA_HOME", home.path()};
    HinStandin hin;
    ScopedEnv path{"PATH", HinStandin::PathWithTool()};
    ScopedEnv tool;
};

// Every request that reached the Trust Center came through the HIN proxy: the
// proxy forwarded as many requests to it as it logged, method and target alike,
// and each arrived with the "Connection: close" line that only the proxy adds.
inline void ExpectAllThroughProxy(const HinStandin& hin, const TrustCenterStandin& tc) {
    std::vector<Json> atCenter = tc.Requests();
    std::vector<std::string> forwarded;
    for (const Json& r : hin.Requests("proxy"))
        if (r["forwarded"].boolean() && r["port"].integer() == tc.port())
            forwarded.push_back(r["method"].str() + " " + r["target"].str());
    ASSERT_EQ(forwarded.size(), atCenter.size());
    for (size_t i = 0; i < atCenter.size(); ++i) {
        const Json& r = atCenter[i];
        bool viaProxy = false;
        for (const Json& h : r["headers"].items())
            if (h[0].str() == "Connection" && h[1].str() == "close") viaProxy = true;
        EXPECT_TRUE(viaProxy) << r["target"].str();
        const std::string line = r["method"].str() + " " + tc.Url("base") + r["target"].str();
        EXPECT_NE(std::find(forwarded.begin(), forwarded.end(), line), forwarded.end()) << line;
    }
}

}  // namespace kvtest
