// The send step's tests against the stand-ins: invoices put into W/output,
// the events the step reports, what reached the Trust Center stand-in and what
// the duplicate log file holds.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/AbstractStep.h"
#include "engine/ClientConfig.h"
#include "engine/DuplicateLog.h"
#include "engine/Kolvan.h"
#include "foundation/Localize.h"
#include "model/LogMessage.h"
#include "tests/support/StandinEngine.h"

namespace kvtest {
namespace send {

using Files = std::vector<std::string>;

inline std::string Msg(int id) { return dorvel::common::Localize::getString(id); }

// The step runner's events of a step (origin and label).
struct Steps {
    int origin;
    int label;  // message id
    Event Started() const {
        return {dorvel::kolvan::mlInfo, dorvel::kolvan::mcModule, origin, 0, "",
                dorvel::kolvan::FormatMessage127(Msg(27).c_str(), Msg(label).c_str())};
    }
    Event Count(int n) const {
        return {dorvel::kolvan::mlInfo, dorvel::kolvan::mcCount, origin, n, "",
                dorvel::kolvan::FormatMessage127(Msg(9).c_str(), n)};
    }
    Event NoFile() const { return {dorvel::kolvan::mlWarning, dorvel::kolvan::mcModule, origin, 4, "", Msg(31)}; }
    Event Summary(int ok, int err) const {
        return {dorvel::kolvan::mlInfo, dorvel::kolvan::mcModule, origin, 1, "",
                dorvel::kolvan::FormatMessage127(Msg(28).c_str(), Msg(label).c_str(), ok, err)};
    }
};
inline const Steps kSend{dorvel::kolvan::moPSender, 14};

// The send step's events about one file.
inline Event Sent(const std::string& file) {
    return {dorvel::kolvan::mlInfo, dorvel::kolvan::mcModule, dorvel::kolvan::moPSender, 2, file, Msg(29)};
}
inline Event NotSent(const std::string& file) {
    return {dorvel::kolvan::mlError, dorvel::kolvan::mcModule, dorvel::kolvan::moPSender, 17, file, Msg(17)};
}
inline Event NotCopied(const std::string& file) {
    return {dorvel::kolvan::mlWarning, dorvel::kolvan::mcModule, dorvel::kolvan::moPSender, 3, file, Msg(30)};
}
inline Event NoConnection() {
    return {dorvel::kolvan::mlError, dorvel::kolvan::mcModule, dorvel::kolvan::moPSender, 16, "", Msg(16)};
}
// The answer download's events.
inline Event Downloader(int level, long code, const std::string& subject, int text, int cls = dorvel::kolvan::mcModule) {
    return {level, cls, dorvel::kolvan::moPDownloader, code, subject, Msg(text)};
}

// A fixture invoice with its own id (the request_id attribute).
inline std::string Invoice(const std::string& id, const std::string& fixture = "valid-v4.xml") {
    std::string text = ReadFile(FixturePath("trustcenter/invoices/" + fixture));
    const std::string from = "request_id=\"";
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at + from.size(), text.find('"', at + from.size()) - at - from.size(), id);
    return text;
}

// An invoice id of this program's own (the one core's duplicate log sees each once).
inline std::string Id(const std::string& tag) {
    static int n = 0;
    return "ST-" + tag + "-" + std::to_string(++n);
}

class SendTest : public StandinEngineTest {
protected:
    void SetUp() override {
        StandinEngineTest::SetUp();
        seen_ = engine().tc().Requests().size();
    }

    // One run of the four steps, as the C interface's worker runs them.
    void Auto() {
        dorvel::kolvan::AbstractStep::auto_mode_ = true;
        {
            const dorvel::kolvan::Kolvan::RunScope run(*core());
            core()->RunReadStep();
            core()->RunValidateStep();
            core()->RunTransformStep();
            core()->RunSendStep();
        }
        dorvel::kolvan::AbstractStep::auto_mode_ = false;
    }

    void PutOutput(const std::string& name, const std::string& id, const std::string& fixture = "valid-v4.xml") {
        std::filesystem::create_directories(Work("output"));
        WriteFile(Work("output/" + name), Invoice(id, fixture));
    }
    std::string Archive() const {
        std::string folder = config()->get_path_archive().ToString();
        if (!folder.empty() && folder.back() == '/') folder.pop_back();
        return folder;
    }
    // The events the user sees (the debug ones left out).
    std::vector<Event> Visible() const {
        std::vector<Event> out;
        for (const Event& e : sink_->Events())
            if (e.level != dorvel::kolvan::mlDebug) out.push_back(e);
        return out;
    }
    bool Has(const Event& event) const {
        const std::vector<Event> events = sink_->Events();
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    // What reached the Trust Center stand-in since the test's start.
    std::vector<Json> Requests(const std::string& method = "") const {
        std::vector<Json> all = engine().tc().Requests();
        std::vector<Json> out;
        for (size_t i = seen_; i < all.size(); ++i)
            if (method.empty() || (all[i].has("rpc") && all[i]["rpc"]["method"].str() == method))
                out.push_back(all[i]);
        return out;
    }
    std::vector<Json> Writes() const { return Requests("kolvan.velcrest.write2"); }
    // Whether the duplicate log file holds a line of the invoice id.
    bool Recorded(const std::string& id) const {
        const std::string file = core()->get_duplicate_log()->get_file().ToString();
        const std::string text = FileExists(file) ? ReadFile(file) : std::string();
        return text.find("\n" + id + "|") != std::string::npos;
    }
    void Method(const std::string& name, const std::string& behaviour) const {
        engine().tc().Control("{\"methods\": {" + JsonQuote(name) + ": " + behaviour + "}}");
    }

    StandinEngine& engine() const { return StandinEngine::Get(); }
    std::shared_ptr<dorvel::kolvan::Kolvan> core() const { return engine().core(); }
    std::shared_ptr<dorvel::kolvan::ClientConfig> config() const { return engine().config(); }

private:
    size_t seen_ = 0;
};

}  // namespace send

using send::SendTest;

}  // namespace kvtest
