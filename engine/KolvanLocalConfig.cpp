// The local configuration (the resource copy, or the downloaded copy when its
// timestamp is the greater) and the choice of the current trust centre.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "engine/ClientConfig.h"
#include "engine/EngineLog.h"
#include "engine/Kolvan.h"
#include "engine/StepSemaphore.h"
#include "foundation/Exception.h"
#include "foundation/File.h"
#include "model/ConfigLoader.h"
#include "model/DocumentLoader.h"
#include "transport/VelcrestClient.h"

namespace dorvel {
namespace kolvan {

using dorvel::common::File;
using dorvel::common::Path;
using dorvel::common::RuntimeException;

namespace {

const char kNoTimestamp[] = "000000000";

// Whether text holds word at position at, letters in any case.
bool HasAt(const std::string& text, size_t at, const char* word) {
    for (size_t k = 0; word[k]; ++k) {
        if (at + k >= text.size()) return false;
        const unsigned char c = static_cast<unsigned char>(text[at + k]);
        const char lower = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
        if (lower != word[k]) return false;
    }
    return true;
}

}  // namespace

// The digits of the last timestamp="..." of 9 to 13 digits that follows the
// first "<config" of the text (letters in any case, line ends no matter), as
// the longest match of <config.*timestamp="([0-9]{9,13})" would give them:
// one pass over the text.
std::string Kolvan::GetConfigTimestamp(const Path& file) {
    std::string result = kNoTimestamp;
    std::ifstream in(file.ToString(), std::ios::in | std::ios::binary);
    if (!in) return result;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The text ends at its first NUL, as a C string does.
    const size_t end = std::min(text.find('\0'), text.size());
    size_t at = 0;
    while (at < end && !HasAt(text, at, "<config")) ++at;
    if (at >= end) return result;
    static const char kAttribute[] = "timestamp=\"";
    const size_t attribute = sizeof kAttribute - 1;
    for (at += 7; at + attribute <= end; ++at) {
        if (!HasAt(text, at, kAttribute)) continue;
        const size_t digits = at + attribute;
        size_t stop = digits;
        while (stop < end && stop - digits <= 13 && text[stop] >= '0' && text[stop] <= '9') ++stop;
        const size_t count = stop - digits;
        if (count >= 9 && count <= 13 && stop < end && text[stop] == '"') result = text.substr(digits, count);
    }
    return result;
}

void Kolvan::GetLocalConfigPath(Path& config_folder, Path& schema_folder) {
    Path downloaded = get_config()->get_path_app_data();
    downloaded.SetFileName("kolvan.xml");
    Path resource = get_resource_path();
    resource.SetFileName("kolvan.xml");

    if (!File(resource).Exists())
        throw RuntimeException("GetLocalConfigPath: fatal: local kolvan xml not found",
                               config_folder.ToString(), 0);

    const std::string resource_timestamp = GetConfigTimestamp(resource);
    const std::string downloaded_timestamp =
        File(downloaded).Exists() ? GetConfigTimestamp(downloaded) : std::string();

    // Compared as texts, not as numbers.
    if (downloaded_timestamp > resource_timestamp) {
        config_folder = downloaded;
        schema_folder = get_config()->get_path_app_data();
    } else {
        config_folder = resource;
        schema_folder = get_resource_path();
    }

    schema_folder.SetFileName("kolvan.xsd");
    if (!File(schema_folder).Exists())
        throw RuntimeException("GetLocalConfigPath: fatal: local kolvan xsd not found",
                               config_folder.ToString(), 0);
    config_folder.SetFileName("");
    schema_folder.SetFileName("");
}

namespace {

// True when the file exists and holds more than the engine loads.
bool Oversized(const Path& folder, const char* name) {
    Path file(folder);
    file.SetFileName(name);
    struct stat st;
    return ::stat(file.ToString().c_str(), &st) == 0 && st.st_size > off_t(kMaxConfigFileBytes);
}

}  // namespace

void Kolvan::LoadUntrustedConfig() {
    const std::shared_ptr<ClientConfig> config = get_config();
    const Path stored = config->get_path_app_data();
    // A stored pair the engine would not have downloaded is set aside unread.
    if (Oversized(stored, "kolvan.xml") || Oversized(stored, "kolvan.xsd"))
        SetAsideStoredConfig("is larger than " + std::to_string(kMaxConfigFileBytes) + " bytes");

    Path config_folder;
    Path schema_folder;
    GetLocalConfigPath(config_folder, schema_folder);
    KV_UDEBUG("kolvan") << "[Kolvan::Init][local kolvan path found: " << config_folder.ToString()
                        << ", " << schema_folder.ToString() << "]";
    const auto load = [&](const Path& document, const Path& schema) {
        const auto config_loader = std::make_shared<FileDocumentLoader>(document.ToString());
        const auto schema_loader = std::make_shared<FileDocumentLoader>(schema.ToString());
        KV_UDEBUG("kolvan") << "[Kolvan::Init][load local config]";
        ConfigLoader loader(config_loader, schema_loader, DocumentLoaderPtr());
        loader.Load(config);
    };
    if (config_folder.ToString() != stored.ToString()) {
        load(config_folder, schema_folder);
        return;
    }
    try {
        load(config_folder, schema_folder);
    } catch (const ConfigLoadException& e) {
        // A downloaded pair that no longer validates (also a new schema beside
        // the document before it, which a download cut short between its two
        // renames leaves) would stop every start: its files go aside and the
        // bundled pair is loaded instead.
        SetAsideStoredConfig("does not load: " + e.DisplayText() +
                             (e.Nested() ? " <- " + e.Nested()->DisplayText() : std::string()));
        config->Reset();
        Path bundled = get_resource_path();
        bundled.SetFileName("kolvan.xsd");
        if (!File(bundled).Exists()) {
            bundled.SetFileName("kolvan.xml");
            throw RuntimeException("GetLocalConfigPath: fatal: local kolvan xsd not found", bundled.ToString(), 0);
        }
        bundled.SetFileName("");
        load(bundled, bundled);
    }
}

void Kolvan::SetDefaultTrustCenter() {
    const std::shared_ptr<ClientConfig> config = get_config();
    config->SetDefaultTrustCenter();
    CenterInfoPtr current = config->get_current_center();
    const CenterList centers = config->get_center_list();
    // A selection that the stored number left on a record of no longer loaded
    // centres (after a download's fall-back) is no choice of this configuration.
    const bool listed = std::find(centers.begin(), centers.end(), current) != centers.end();
    if (!current || current->get_id() <= 0 || !listed) {
        if (centers.empty()) throw RuntimeException("No trust center available", 0);
        config->set_current_center(centers.front());
        current = config->get_current_center();
    }
    KV_UINFO("kolvan") << "[Kolvan::Init][default trust center = "
                       << (current ? current->get_label_new() : std::string("none")) << "]";
}

bool Kolvan::set_current_trust_center(int id) {
    const std::shared_ptr<ClientConfig> config = get_config();
    if (!config) return true;
    const bool stored = config->choose_center_by_id(id);

    // The Velcrest client holds no lock: it is touched here only while no run
    // can use it. A run going on keeps its own centre to its end.
    const std::shared_ptr<StepSemaphore> semaphore = get_step_semaphore();
    if (!semaphore) return stored;
    if (!semaphore->IsGreen()) {
        KV_UDEBUG("kolvan") << "[Kolvan::set_current_trust_center][a run is going: centre " << id
                            << " selected, it applies from the next run]";
        return stored;
    }
    const SemaphoreGuard held(semaphore);  // given back however this ends
    const std::shared_ptr<VelcrestClient> client = get_vc_client();
    const CenterInfoPtr current = config->get_current_center();
    // The same address keeps the client's open session.
    if (client && current && client->get_connection_uri() != current->get_url())
        client->set_connection_uri(current->get_url());
    return stored;
}

}  // namespace kolvan
}  // namespace dorvel
