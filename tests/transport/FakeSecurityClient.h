// A security client for the HTTP tests that run against the scripted peer:
// its proxy is whatever the test names, and it secures the URLs that contain
// one of its texts. Records every URL it was asked about. Used by one thread.
#pragma once

#include <string>
#include <vector>

#include "transport/HinClient.h"

namespace kvtest {

class FakeSecurityClient : public dorvel::kolvan::SecurityClient {
public:
    FakeSecurityClient(std::string proxyHost, uint16_t proxyPort, std::vector<std::string> secure)
        : proxy_host_(std::move(proxyHost)), proxy_port_(proxyPort), secure_(std::move(secure)) {}

    bool Load() override { return true; }
    void Unload() override {}
    std::string GetVersion() const override { return "fake"; }
    std::vector<std::string> GetLogins() const override { return {}; }
    uint16_t GetProxyPort() const override { return proxy_port_; }
    std::string GetProxyHost() const override { return proxy_host_; }
    bool Start(const std::string&) override { return true; }
    void AbortStart() override {}
    bool IsUrlSecure(std::string url) const override {
        asked.push_back(url);
        for (const std::string& part : secure_)
            if (url.find(part) != std::string::npos) return true;
        return false;
    }
    bool IsRunning(unsigned int) override { return true; }
    bool HasConnection() const override { return true; }

    mutable std::vector<std::string> asked;

private:
    std::string proxy_host_;
    uint16_t proxy_port_;
    std::vector<std::string> secure_;
};

}  // namespace kvtest
