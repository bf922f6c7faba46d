// What the benchmarks that run the core's steps share: the loopback Trust
// Center's answers, a security client that stands in for the HIN client, and
// the preparation of a process whose core downloads the fixture configuration
// from such a peer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/Kolvan.h"
#include "engine/Options.h"
#include "foundation/Path.h"
#include "transport/ClientIdentity.h"
#include "transport/HinClient.h"

namespace kvbench::standin {

inline const std::string kFixture = std::string(KOLVAN_FIXTURES_DIR) + "/trustcenter/";

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// A whole XML-RPC answer around one value.
inline std::string RpcResponse(const std::string& value) {
    return "<?xml version=\"1.0\"?>\n<methodResponse>\n<params>\n<param>\n" + value +
           "</param>\n</params>\n</methodResponse>\n";
}

// The answers' values: a new session whose send and answer addresses lie
// below base, the client's own build as the newest version, true for the
// session close, one accepting record for a document.
inline std::string SessionValue(const std::string& base) {
    return "<value><struct>\n<member><name>session</name><value><string>S1</string></value></member>\n"
           "<member><name>url</name><value><string>" + base + "/w</string></value></member>\n"
           "<member><name>url2</name><value><string>" + base + "/a</string></value></member>\n"
           "</struct></value>\n";
}

inline std::string NewestVersionValue() {
    return "<value><struct>\n<member><name>currentVersion</name><value><string>" +
           dorvel::kolvan::GetClientBuildDate() + "</string></value></member>\n"
           "<member><name>url</name><value><string></string></value></member>\n"
           "<member><name>info</name><value><string></string></value></member>\n"
           "</struct></value>\n";
}

inline const std::string kClosedValue = "<value><boolean>1</boolean></value>\n";

inline const std::string kAcceptedValue =
    "<value><array><data>\n<value><array><data>\n<value><int>1</int></value>\n"
    "<value><int>2</int></value>\n<value><int>4</int></value>\n<value><int>0</int></value>\n"
    "<value><string>a.xml</string></value>\n<value><string>ok</string></value>\n"
    "</data></array></value>\n</data></array></value>\n";

// The HIN client's answers without a HIN client: every host secured, no
// proxy, the benchmarks' login.
class DirectSecurity : public dorvel::kolvan::SecurityClient {
public:
    bool Load() override { return true; }
    void Unload() override {}
    std::string GetVersion() const override { return "direct"; }
    std::vector<std::string> GetLogins() const override { return {"kvbench"}; }
    uint16_t GetProxyPort() const override { return 0; }
    std::string GetProxyHost() const override { return std::string(); }
    bool Start(const std::string&) override { return true; }
    void AbortStart() override {}
    bool IsUrlSecure(std::string) const override { return true; }
    bool IsRunning(unsigned int) override { return true; }
    bool HasConnection() const override { return true; }
};

// Makes root the process's home and XDG folders, hands serve(path, text)
// what the peer at base must serve for the core's configuration download (the
// fixture configuration with its download, certificate and centre addresses
// below base, its schema, the package of schemas and stylesheets, the
// recipients' certificates), installs the same configuration as the bundle's
// resources, and stores the benchmarks' settings (a login, the first centre,
// no debug records). What is left is Kolvan::Instance().
template <class Serve>
void PrepareCore(const std::string& root, const std::string& base, Serve&& serve) {
    namespace fs = std::filesystem;
    setenv("HOME", root.c_str(), 1);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR", "XDG_CACHE_HOME"}) {
        const std::string folder = root + "/" + var;
        fs::create_directories(folder);
        setenv(var, folder.c_str(), 1);
    }
    std::string config = ReadFile(kFixture + "kolvan.xml");
    config = Replace(config, "http://localhost:8098/kolvan/down", base + "/down");
    config = Replace(config, "http://localhost:8098/kolvan/certs", base + "/certs");
    config = Replace(config, "http://localhost:8098/kolvan/tc1/velcrest", base + "/c");
    config = Replace(config, "http://localhost:8098/kolvan/tc2/velcrest", base + "/c");
    const std::string schema = ReadFile(kFixture + "kolvan.xsd");
    serve("/down/config/kolvan.xml", config);
    serve("/down/schemas/kolvan.xsd", schema);
    const std::string package = root + "/kv-schemas.zip";
    if (std::system(("cd '" + kFixture + "' && python3 make-package.py -o '" + package + "'").c_str()) != 0) {
        std::fprintf(stderr, "make-package.py failed\n");
        std::exit(1);
    }
    serve("/down/kv-schemas.zip", ReadFile(package));
    for (const auto& entry : fs::directory_iterator(kFixture + "certs"))
        if (entry.path().extension() == ".crt")
            serve("/certs/" + entry.path().filename().string(), ReadFile(entry.path()));

    fs::create_directories(root + "/resources");
    WriteFile(root + "/resources/kolvan.xml", config);
    WriteFile(root + "/resources/kolvan.xsd", schema);
    dorvel::kolvan::testing::SetResourceFolder(dorvel::common::Path(root + "/resources", true));

    auto options = std::make_shared<dorvel::kolvan::MacAppOptions>();
    options->Load();
    options->Set("asasLogin", std::string("kvbench"));
    options->Set("trustCenterID", 1);
    options->Set("debug", false);
    options->Save();
}

}  // namespace kvbench::standin
