// The project's Trust Center fixture set, as the benchmarks load it.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "model/Config.h"
#include "model/ConfigParser.h"
#include "model/DocumentLoader.h"

namespace kvbench {

inline const std::string kFixture = std::string(KOLVAN_FIXTURES_DIR) + "/trustcenter/";

inline std::string Read(const std::string& relative) {
    std::ifstream in(kFixture + relative, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The fixture's version 4 invoice grown with service records until it is at
// least minBytes long, or until it holds maxRecord records.
inline std::string MakeInvoice(size_t minBytes, int maxRecord = 1 << 30) {
    const std::string base = Read("invoices/valid-v4.xml");
    const size_t at = base.find("</invoice:services>");
    std::string records;
    for (int i = 4; i <= maxRecord && base.size() + records.size() < minBytes; ++i)
        records += "        <invoice:record record_id=\"" + std::to_string(i) +
                   "\" code=\"00.0020\" quantity=\"1\" unit=\"9.78\" amount=\"9.78\" "
                   "date=\"2024-02-01\">Konsultation, jede weiteren 5 Min.</invoice:record>\n";
    return base.substr(0, at) + records + base.substr(at);
}

// Parses kolvan.xml into config and fills its document caches with every schema
// and stylesheet of the fixture set.
inline void LoadFixtureConfig(const std::shared_ptr<dorvel::kolvan::Config>& config) {
    using namespace dorvel::kolvan;
    ConfigXmlParser().Parse(Read("kolvan.xml"), config);
    std::map<std::string, std::string> documents;
    for (const char* folder : {"schemas", "transformers"})
        for (const auto& entry : std::filesystem::directory_iterator(kFixture + folder))
            documents[entry.path().filename().string()] =
                Read(std::string(folder) + "/" + entry.path().filename().string());
    RefDocumentLoader::Init(config);
    auto loader = std::make_shared<FileMapDocumentLoader>(documents);
    config->ReloadDocumentCache(loader, loader);
}

}  // namespace kvbench
