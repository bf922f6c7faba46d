// Document loaders for the model's tests: the fixture set's documents in a map,
// and a loader that counts what it is asked for.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "foundation/Exception.h"
#include "model/DocumentLoader.h"
#include "tests/support/ModelSupport.h"

namespace kvtest {

// Every schema and stylesheet of the Trust Center fixture set by file name, as
// the package holds them.
inline std::map<std::string, std::string> TrustCenterDocuments() {
    std::map<std::string, std::string> documents;
    for (const char* folder : {"schemas", "transformers"}) {
        for (const auto& entry : std::filesystem::directory_iterator(TrustCenter(folder))) {
            if (entry.is_regular_file())
                documents[entry.path().filename().string()] = ReadFile(entry.path().string());
        }
    }
    return documents;
}

// Serves a map like the in-memory loader, throws for a missing name like the
// file loader, and counts every request by name.
class CountingLoader : public dorvel::kolvan::AbstractDocumentLoader {
public:
    explicit CountingLoader(std::map<std::string, std::string> documents)
        : documents_(std::move(documents)) {}
    std::string LoadDocument(const std::string& name) override {
        ++requests[name];
        auto it = documents_.find(name);
        if (it == documents_.end())
            throw dorvel::common::FileNotFoundException("no such document", name, 0);
        return it->second;
    }
    std::map<std::string, int> requests;
    std::map<std::string, std::string>& documents() { return documents_; }

private:
    std::map<std::string, std::string> documents_;
};

}  // namespace kvtest
