// A Trust Center stand-in reached through the HIN stand-in: the HIN client
// found through its tool, the Trust Center's host on its whitelist, and a
// Velcrest client on the Trust Center's URL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/HinSetup.h"
#include "tests/support/Peers.h"
#include "transport/HinClient.h"
#include "transport/VelcrestClient.h"

namespace kvtest {

class VelcrestTest : public ::testing::Test {
protected:
    VelcrestTest() {
        setup.Whitelist({"127.0.0.1:" + std::to_string(tc.port())});
        sec = std::make_shared<dorvel::kolvan::HinClient>();
    }
    void TearDown() override { ExpectAllThroughProxy(setup.hin, tc); }

    std::shared_ptr<dorvel::kolvan::VelcrestClient> Client() const {
        return std::make_shared<dorvel::kolvan::VelcrestClient>(sec, tc.Url("center"));
    }
    // Sets the behaviour of one XML-RPC method (a JSON object).
    void Method(const std::string& name, const std::string& behaviour) const {
        tc.Control("{\"methods\": {" + JsonQuote(name) + ": " + behaviour + "}}");
    }
    // The calls that reached the Trust Center, optionally of one method.
    std::vector<Json> Calls(const std::string& method = "") const {
        std::vector<Json> out;
        for (const Json& r : tc.Requests())
            if (r.has("rpc") && (method.empty() || r["rpc"]["method"].str() == method)) out.push_back(r);
        return out;
    }

    HinSetup setup;
    TrustCenterStandin tc;
    std::shared_ptr<dorvel::kolvan::HinClient> sec;
};

}  // namespace kvtest
