// Settings and queries: the user's settings through the client configuration,
// the current trust centre's details, the HIN client, session and update state.
// Main thread, but kvGetAsasVersion and kvGetAsasLogins: any thread (they read
// only the handle and the core's HIN client, see kvInterface.h).
#include <climits>
#include <string>
#include <type_traits>

#include "engine/ClientConfig.h"
#include "engine/Kolvan.h"
#include "engine/Options.h"
#include "foundation/Localize.h"
#include "foundation/Utf8String.h"
#include "macosx/MacKolvan.h"
#include "model/Config.h"
#include "transport/ClientIdentity.h"
#include "transport/HinClient.h"

using namespace dorvel::kolvan;
using dorvel::common::Path;

namespace {

// Preferences read through this name belong to the framework's own bundle identifier, not to the
// application that hosts it. Two getters below read the preferences directly with it: kvGetDebug
// and kvGetTrustCenterID. They pass the string straight on and release nothing.
CFStringRef FrameworkDomain() { return kvCFStringMakeConstantString(kFrameworkBundleId); }

// Follows core_ without a test, so object must be one that CheckedObject has already accepted. The
// result can be null, and each caller tests it. The shared pointer held by the caller keeps the
// configuration alive until its call ends.
std::shared_ptr<ClientConfig> ConfigOf(MacKolvan* object) { return object->core_->get_config(); }

// Null has two causes that callers cannot tell apart: there is no client configuration, or it has
// no current centre.
CenterInfoPtr CurrentCenter(MacKolvan* object) {
    std::shared_ptr<ClientConfig> config = ConfigOf(object);
    return config ? config->get_current_center() : nullptr;
}

// A getter of a text of the client configuration: null for a failed check.
template <class Get>
CFStringRef ConfigText(const char* name, __kvInstance* handle, Get get) {
    // The lambda names its return type because it returns both nullptr and the result of
    // NewString; without it the compiler could not settle on one type. The other getters below
    // that spell out a return type need it for the same kind of reason.
    return Entry(name, CFStringRef(nullptr), [&]() -> CFStringRef {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return nullptr;
        std::shared_ptr<ClientConfig> config = ConfigOf(object);
        if (!config) return nullptr;
        // An empty setting is converted like any other text. This helper itself answers null only
        // for a failed handle check or a missing configuration.
        return NewString(get(*config));
    });
}

// A setter that takes a text: 1000 for a failed check, 0 and no change for a
// null text; else 0, or the code set answers when it answers one.
template <class Set>
int32_t ConfigSetText(const char* name, __kvInstance* handle, CFStringRef value, Set set) {
    // This lambda leaves its return type to deduction, so each return must have the same type.
    // That is why a code from set is cast to int32_t further down.
    return Entry(name, kvBadHandle, [&] {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return kvBadHandle;
        // The order of the tests decides the answer. A null text with a bad handle gives 1000,
        // because the handle is tested first; a null text with a good handle gives 0 even when
        // there is no configuration, because that is looked up afterwards.
        if (!value) return kvOK;
        std::shared_ptr<ClientConfig> config = ConfigOf(object);
        if (!config) return kvBadHandle;
        // The branch is chosen at compile time by what set returns. A plain if would not compile
        // for a set that returns nothing, since the other branch would have to convert its missing
        // result to a number.
        if constexpr (std::is_void_v<std::invoke_result_t<Set, ClientConfig&, std::string>>) {
            set(*config, dorvel::kolvan::CFStringCopyUTF8String(value));
            return kvOK;
        } else {
            // The full qualification matters: a global function of the same name stands at the end
            // of this file and turns a failed conversion into an empty text. Used here, it could
            // make an empty text overwrite the stored setting; the qualified one lets the
            // exception leave before set runs.
            return int32_t(set(*config, dorvel::kolvan::CFStringCopyUTF8String(value)));
        }
    });
}

// A text of the current centre: null without one.
template <class Get>
CFStringRef CenterText(const char* name, __kvInstance* handle, Get get) {
    return Entry(name, CFStringRef(nullptr), [&]() -> CFStringRef {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return nullptr;
        CenterInfoPtr center = CurrentCenter(object);
        // A centre whose field was not given still counts as a centre: its empty text goes to
        // NewString, while null is kept for having no centre.
        return center ? NewString(get(*center)) : nullptr;
    });
}

// A switch of the core or the client configuration.
template <class Get>
Boolean CoreFlag(const char* name, __kvInstance* handle, Get get) {
    // A failed handle check and a switch that is off both read as 0, so a caller that must tell
    // them apart needs another call to test the handle.
    return Entry(name, Boolean(0), [&]() -> Boolean {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return 0;
        return get(object) ? 1 : 0;
    });
}

// A setter of a switch: 1000 for a failed check; else 0, or the code set
// answers when it answers one.
template <class Set>
int32_t SetCoreFlag(const char* name, __kvInstance* handle, Boolean value, Set set) {
    // Any nonzero Boolean counts as on: a value of 2 reaches set as true. Setters without a
    // result, such as those for automatic updates and response messages, end in 0 once the handle
    // is accepted; those for the archive and debug switches pass on their own code.
    return Entry(name, kvBadHandle, [&] {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return kvBadHandle;
        if constexpr (std::is_void_v<std::invoke_result_t<Set, MacKolvan*, bool>>) {
            set(object, value != 0);
            return kvOK;
        } else {
            return int32_t(set(object, value != 0));
        }
    });
}

// The answer of a client configuration setter: 0 when its value was stored,
// 1003 when the preferences could not keep it (the setting stays as it was).
int32_t Stored(bool stored) { return stored ? kvOK : kvNotStored; }

// The invoice and answer folder setters: a folder the engine must not take
// (kolvan::IsUsableUserFolder) is refused with 1002 and never stored.
template <class Set>
int32_t SetUserFolder(const char* name, __kvInstance* handle, CFStringRef path, const char* what, Set set) {
    // Built on ConfigSetText, so a null path is answered with 0 before any folder is examined.
    // Both returns of the lambda are codes, which ConfigSetText passes through unchanged.
    return ConfigSetText(name, handle, path, [&](ClientConfig& c, std::string t) {
        const Path folder(t, true);
        // The check belongs to the core, reached here through the configuration. Without a core
        // the folder cannot be judged and is refused like an unusable one.
        const std::shared_ptr<Kolvan> core = c.get_core();
        if (!core || !core->IsUsableUserFolder(folder)) {
            KV_UWARN("kolvan") << "[" << name << "][not a usable " << what << " folder: " << folder.ToString() << "]";
            return kvRefused;
        }
        // The Path that passed the check is the very object handed to set, so the folder judged
        // and the folder stored cannot differ by a second conversion.
        return Stored(set(c, folder));
    });
}

}  // namespace

extern "C" CFArrayRef kvGetTrustCenters(__kvInstance* handle) {
    return Entry("kvGetTrustCenters", CFArrayRef(nullptr), [&]() -> CFArrayRef {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return nullptr;
        std::shared_ptr<ClientConfig> config = ConfigOf(object);
        if (!config) return nullptr;
        // A list of its own, so the loop does not depend on the configuration keeping its list
        // unchanged. The centre objects themselves are shared, not copied.
        const CenterList centers = config->get_center_list();
        std::vector<std::string> labels;
        // Empty entries are skipped, so a position in the answer need not be the position in the
        // configuration's list. Order and equal labels are kept: labels A, B, A give three
        // entries.
        for (const CenterInfoPtr& center : centers)
            if (center) labels.push_back(center->get_label_new());
        return NewStringArray(labels, NewString);
    });
}

// Gives the same label that kvGetTrustCenters lists, so the current centre can be found in that
// list by comparing texts.
extern "C" CFStringRef kvGetTrustCenter(__kvInstance* handle) {
    return CenterText("kvGetTrustCenter", handle,
                      [](const CenterInfo& c) { return c.get_label_new(); });
}

// Finds the centre by name and selects it by number. Answers 1000 for a failed check, 1003 when
// the core does not accept the selection, else 0.
extern "C" int32_t kvSetTrustCenter(__kvInstance* handle, CFStringRef name) {
    return Entry("kvSetTrustCenter", kvBadHandle, [&] {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return kvBadHandle;
        if (!name) return kvOK;
        std::shared_ptr<ClientConfig> config = ConfigOf(object);
        if (!config) return kvBadHandle;
        // The comparison below is byte by byte, so the name is first brought to UTF-8. Case and
        // blanks still have to match exactly.
        const std::string wanted =
            dorvel::common::Utf8String(dorvel::kolvan::CFStringCopyUTF8String(name),
                                       dorvel::common::Utf8String::Detect)
                .UTF8();
        const CenterList centers = config->get_center_list();
        for (const CenterInfoPtr& center : centers) {
            // Both labels are accepted, although kvGetTrustCenters lists only the new one; a name
            // remembered in the older form therefore still works. The first match in list order
            // wins when two centres share a label.
            if (center && (center->get_label() == wanted || center->get_label_new() == wanted)) {
                return object->core_->set_current_trust_center(center->get_id()) ? kvOK : kvNotStored;
            }
        }
        // A name that matches no centre changes nothing and still gives 0. A caller that needs to
        // know whether the choice took effect has to read kvGetTrustCenter afterwards.
        return kvOK;
    });
}

// The input directory of the interface is the configuration's invoice folder, and the output
// directory is its response folder; the getters and setters of each pair must keep to the same
// one.
extern "C" CFStringRef kvGetInputDirectory(__kvInstance* handle) {
    return ConfigText("kvGetInputDirectory", handle,
                      [](ClientConfig& c) { return c.get_path_invoice().ToString(); });
}

extern "C" int32_t kvSetInputDirectory(__kvInstance* handle, CFStringRef path) {
    return SetUserFolder("kvSetInputDirectory", handle, path, "invoice",
                         [](ClientConfig& c, const Path& f) { return c.set_path_invoice(f); });
}

extern "C" CFStringRef kvGetOutputDirectory(__kvInstance* handle) {
    return ConfigText("kvGetOutputDirectory", handle,
                      [](ClientConfig& c) { return c.get_path_response().ToString(); });
}

extern "C" int32_t kvSetOutputDirectory(__kvInstance* handle, CFStringRef path) {
    return SetUserFolder("kvSetOutputDirectory", handle, path, "answer",
                         [](ClientConfig& c, const Path& f) { return c.set_path_response(f); });
}

extern "C" CFStringRef kvGetWorkDirectory(__kvInstance* handle) {
    return ConfigText("kvGetWorkDirectory", handle,
                      [](ClientConfig& c) { return c.get_path_work().ToString(); });
}

extern "C" int32_t kvSetWorkDirectory(__kvInstance* handle, CFStringRef path) {
    // Does not go through SetUserFolder because a work folder has its own test,
    // IsUsableWorkFolder, in place of the one for invoice and answer folders. The codes are the
    // same: 1002 for a refused folder, 1003 for one that could not be stored.
    return ConfigSetText("kvSetWorkDirectory", handle, path, [](ClientConfig& c, std::string t) {
        const Path folder(t, true);
        // A folder the next start would refuse is never stored.
        const std::shared_ptr<Kolvan> core = c.get_core();
        if (!core || !core->IsUsableWorkFolder(folder)) {
            KV_UWARN("kolvan") << "[kvSetWorkDirectory][not a usable work folder: " << folder.ToString() << "]";
            return kvRefused;
        }
        return Stored(c.set_path_work(folder));
    });
}

extern "C" CFStringRef kvGetZsrDownFilter(__kvInstance* handle) {
    return ConfigText("kvGetZsrDownFilter", handle,
                      [](ClientConfig& c) { return c.get_zsr_down_filter(); });
}

extern "C" int32_t kvSetZsrDownFilter(__kvInstance* handle, CFStringRef filter) {
    // The text is passed on without a check. Null leaves the filter as it is, while an empty text
    // does reach the setter.
    return ConfigSetText("kvSetZsrDownFilter", handle, filter,
                         [](ClientConfig& c, std::string t) { return Stored(c.set_zsr_down_filter(t)); });
}

extern "C" Boolean kvGetWithArchive(__kvInstance* handle) {
    return CoreFlag("kvGetWithArchive", handle, [](MacKolvan* o) {
        std::shared_ptr<ClientConfig> config = ConfigOf(o);
        // A missing configuration reads as archive off, just as a failed handle check does.
        return config && config->get_archive();
    });
}

extern "C" int32_t kvSetWithArchive(__kvInstance* handle, Boolean value) {
    return SetCoreFlag("kvSetWithArchive", handle, value, [](MacKolvan* o, bool v) {
        std::shared_ptr<ClientConfig> config = ConfigOf(o);
        // Distinguishes three results: 1000 without a configuration, 1003 when the value could not
        // be kept, 0 when it was stored.
        return config ? Stored(config->set_archive(v)) : kvBadHandle;
    });
}

// The login stored in the configuration comes first; the HIN client is asked only when none is
// stored. With an empty setting and the client logins "a" and "b" the answer is "a".
extern "C" CFStringRef kvGetAsasLogin(__kvInstance* handle) {
    return Entry("kvGetAsasLogin", CFStringRef(nullptr), [&]() -> CFStringRef {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return nullptr;
        std::shared_ptr<ClientConfig> config = ConfigOf(object);
        if (config) {
            const std::string login = config->get_sec_client_login();
            // An empty stored login means that none was chosen, so it falls through to the client
            // instead of being returned as an empty text.
            if (!login.empty()) return NewString(login);
        }
        std::shared_ptr<SecurityClient> sec = object->core_->get_sec_client();
        if (!sec) return nullptr;
        const std::vector<std::string> logins = sec->GetLogins();
        // Tested before front(), which is undefined on an empty vector. Null here means that
        // neither the settings nor the client names a login.
        return logins.empty() ? nullptr : NewString(logins.front());
    });
}

extern "C" int32_t kvSetAsasLogin(__kvInstance* handle, CFStringRef login) {
    return ConfigSetText("kvSetAsasLogin", handle, login,
                         [](ClientConfig& c, std::string t) { return Stored(c.set_sec_client_login(t)); });
}

extern "C" Boolean kvGetDebug(__kvInstance* handle) {
    return CoreFlag("kvGetDebug", handle, [](MacKolvan*) {
        // CFPreferences clears valid when the key is missing or does not hold a Boolean, and the
        // switch then reads as off. The call must stay on the left of the &&, because it fills
        // valid before the right side reads it.
        Boolean valid = 0;
        return CFPreferencesGetAppBooleanValue(CFSTR("debug"), FrameworkDomain(), &valid) != 0 &&
               valid;
    });
}

extern "C" int32_t kvSetDebug(__kvInstance* handle, Boolean value) {
    return SetCoreFlag("kvSetDebug", handle, value, [](MacKolvan* o, bool v) {
        std::shared_ptr<ClientConfig> config = ConfigOf(o);
        return config ? Stored(config->set_debug(v)) : kvBadHandle;
    });
}

extern "C" Boolean kvGetAutoUpdate(__kvInstance* handle) {
    return CoreFlag("kvGetAutoUpdate", handle,
                    [](MacKolvan* o) { return o->core_->get_auto_update(); });
}

extern "C" int32_t kvSetAutoUpdate(__kvInstance* handle, Boolean value) {
    return SetCoreFlag("kvSetAutoUpdate", handle, value,
                       [](MacKolvan* o, bool v) { o->core_->set_auto_update(v); });
}

extern "C" Boolean kvGetResponseMessagesEnabled(__kvInstance* handle) {
    return CoreFlag("kvGetResponseMessagesEnabled", handle,
                    [](MacKolvan* o) { return o->core_->get_response_messages_enabled(); });
}

extern "C" int32_t kvSetResponseMessagesEnabled(__kvInstance* handle, Boolean value) {
    return SetCoreFlag("kvSetResponseMessagesEnabled", handle, value,
                       [](MacKolvan* o, bool v) { o->core_->set_response_messages_enabled(v); });
}

// The live centre has precedence over the stored number. Answers 0 when neither exists and for a
// failed check; kvSetTrustCenterID takes 0 as no change, so writing back a 0 read here alters
// nothing.
int64_t kvGetTrustCenterID(__kvInstance* handle) {
    return Guarded("kvGetTrustCenterID", int64_t(0), [&]() -> int64_t {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return 0;
        if (CenterInfoPtr center = CurrentCenter(object)) return center->get_id();
        // Reached without a current centre. The stored number counts only if valid is set; a
        // missing or non-numeric preference gives 0.
        Boolean valid = 0;
        CFIndex stored =
            CFPreferencesGetAppIntegerValue(CFSTR("trustCenterID"), FrameworkDomain(), &valid);
        return valid ? int64_t(stored) : 0;
    });
}

int32_t kvSetTrustCenterID(__kvInstance* handle, int64_t id) {
    return Guarded("kvSetTrustCenterID", kvBadHandle, [&] {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return kvBadHandle;
        if (id == 0) return kvOK;
        // A number that no centre id can hold names no centre; cutting it would
        // select another one.
        if (id < INT_MIN || id > INT_MAX) {
            KV_UDEBUG("kolvan") << "kvSetTrustCenterID: id " << id << " out of range, no change";
            return kvOK;
        }
        // The range test above makes this cast exact. Without it 4294967301 would be cut to 5 on a
        // 32-bit int and select centre 5. Unlike kvSetTrustCenter, nothing here looks the number
        // up in the list first; the core's answer alone decides between 0 and 1003.
        return object->core_->set_current_trust_center(static_cast<int>(id)) ? kvOK : kvNotStored;
    });
}

// This getter and the next three read fields that the configuration parser fills from the
// attributes ean, esr, tel and vclog of a center element.
extern "C" CFStringRef kvGetEan(__kvInstance* handle) {
    return CenterText("kvGetEan", handle, [](const CenterInfo& c) { return c.get_ean(); });
}

extern "C" CFStringRef kvGetEsr(__kvInstance* handle) {
    return CenterText("kvGetEsr", handle, [](const CenterInfo& c) { return c.get_esr(); });
}

extern "C" CFStringRef kvGetTcTel(__kvInstance* handle) {
    return CenterText("kvGetTcTel", handle, [](const CenterInfo& c) { return c.get_tel(); });
}

extern "C" CFStringRef kvGetVcLog(__kvInstance* handle) {
    return CenterText("kvGetVcLog", handle, [](const CenterInfo& c) { return c.get_vc_log(); });
}

extern "C" CFStringRef kvGetSession(__kvInstance* handle) {
    return Entry("kvGetSession", CFStringRef(nullptr), [&]() -> CFStringRef {
        MacKolvan* object = CheckedObject(handle);
        // The session comes from the core itself, so it needs neither a client configuration nor a
        // current centre.
        return object ? NewString(object->core_->get_session()) : nullptr;
    });
}

extern "C" CFStringRef kvGetAsasVersion(__kvInstance* handle) {
    return Entry("kvGetAsasVersion", CFStringRef(nullptr), [&]() -> CFStringRef {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return nullptr;
        std::shared_ptr<SecurityClient> sec = object->core_->get_sec_client();
        // The version is asked for only after Load succeeded. The local shared pointer keeps the
        // client alive during the load even if the core lets go of it meanwhile. Reading a setting
        // here would break the promise that this call works on any thread.
        if (!sec || !sec->Load()) return nullptr;
        return NewMacRomanString(sec->GetVersion());
    });
}

extern "C" CFArrayRef kvGetAsasLogins(__kvInstance* handle) {
    return Entry("kvGetAsasLogins", CFArrayRef(nullptr), [&]() -> CFArrayRef {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return nullptr;
        std::shared_ptr<SecurityClient> sec = object->core_->get_sec_client();
        // Null stands for a failed check or a client that is missing or cannot be loaded. A loaded
        // client without logins goes on to NewStringArray with an empty list.
        if (!sec || !sec->Load()) return nullptr;
        return NewStringArray(sec->GetLogins(), NewMacRomanString);
    });
}

extern "C" CFStringRef kvGetAsasProblem(__kvInstance* handle) {
    return Entry("kvGetAsasProblem", CFStringRef(nullptr), [&]() -> CFStringRef {
        MacKolvan* object = CheckedObject(handle);
        if (!object) return nullptr;
        std::shared_ptr<SecurityClient> sec = object->core_->get_sec_client();
        // A missing client is passed on as null instead of ending the call, so
        // SecClientProblemMessage also decides what to say about that case. Its answer is the
        // number of a localized text, with 0 for no problem.
        const int message = SecClientProblemMessage(sec.get());
        return message ? NewString(dorvel::common::Localize::getString(message)) : nullptr;
    });
}

extern "C" Boolean kvGetUpdateAvailable(__kvInstance* handle) {
    return CoreFlag("kvGetUpdateAvailable", handle,
                    [](MacKolvan* o) { return o->core_->get_update_available(); });
}

extern "C" CFStringRef kvGetUpdateMsg(__kvInstance* handle) {
    return Entry("kvGetUpdateMsg", CFStringRef(nullptr), [&]() -> CFStringRef {
        MacKolvan* object = CheckedObject(handle);
        // The handle test comes first, so the core is not touched through a null object. A message
        // is handed out only while an update is available.
        if (!object || !object->core_->get_update_available()) return nullptr;
        return NewString(object->core_->get_update_message());
    });
}

// Fixed at 0 without looking at the handle, so a 0 from here says nothing about whether the handle
// is good.
extern "C" Boolean kvGetWithPDF(__kvInstance*) {
    return Entry("kvGetWithPDF", Boolean(0), []() -> Boolean { return 0; });
}

// The value is ignored and nothing is stored; 0 only confirms the handle, and kvGetWithPDF goes on
// answering 0.
extern "C" int32_t kvSetWithPDF(__kvInstance* handle, Boolean) {
    return Entry("kvSetWithPDF", kvBadHandle,
                 [&] { return CheckedObject(handle, false) ? kvOK : kvBadHandle; });
}

extern "C" CFStringRef kvGetEsrPDF(__kvInstance*) {
    return Entry("kvGetEsrPDF", CFStringRef(nullptr), []() -> CFStringRef { return nullptr; });
}

CFStringRef kvGetTCUpdateURL(__kvInstance* handle) {
    return ConfigText("kvGetTCUpdateURL", handle,
                      [](ClientConfig& c) { return c.get_url_down(); });
}

CFStringRef kvGetTCCertsURL(__kvInstance* handle) {
    return ConfigText("kvGetTCCertsURL", handle,
                      [](ClientConfig& c) { return c.get_url_cert(); });
}

// Global form for callers outside the namespace. It lets no exception out, so an empty result can
// mean an empty text or a failed conversion.
std::string CFStringCopyUTF8String(CFStringRef string) {
    try {
        // The qualification selects the namespace's function; the bare name would also find this
        // one.
        return dorvel::kolvan::CFStringCopyUTF8String(string);
    } catch (...) {
        return std::string();
    }
}
