/*
 * Tests how a CredentialCache turns the recipients of the current centre into certificate and key
 * pairs. Most tests take the names and the centre's URL from MakeConfig and the texts from
 * map-backed loaders; Load joins them into the list that is compared. Because those loaders key a
 * document by base path as well as by name, a certificate is found only while the loader has the
 * expected base. Several tests load repeatedly and switch the centre, the loader or its base in
 * between, so the order of their calls matters.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "model/Config.h"
#include "model/CredentialCache.h"

using dorvel::common::FileNotFoundException;
using namespace dorvel::kolvan;

namespace {

// Serves documents keyed by "<base path>|<name>" and records every request that
// way, so that a test sees below which base each name was asked for.
class BaseMapLoader : public AbstractDocumentLoader {
public:
    // With the default empty base, the cache puts the current centre's URL there when it loads, so
    // recipient "a" is asked for as "tc1|a". A base passed here counts as the caller's choice.
    explicit BaseMapLoader(std::map<std::string, std::string> documents, const std::string& base = "")
        : AbstractDocumentLoader(base), documents_(std::move(documents)) {}
    std::string LoadDocument(const std::string& name) override {
        const std::string key = base_path_ + "|" + name;
        // Recorded before the lookup, so requests that fail are listed too.
        asked.push_back(key);
        auto it = documents_.find(key);
        // This text differs from the messages the tests expect, so a match there shows that Load
        // reported the failure in its own words.
        if (it == documents_.end()) throw FileNotFoundException("no such document", key, 0);
        return it->second;
    }
    std::vector<std::string> asked;

private:
    std::map<std::string, std::string> documents_;
};

// Fails with something other than a missing document, to show that even a load that is not strict
// does not swallow it.
class ThrowingLoader : public AbstractDocumentLoader {
public:
    std::string LoadDocument(const std::string&) override {
        throw dorvel::common::ApplicationException("not a runtime failure", 0);
    }
};

CenterInfoPtr MakeCenter(int id, const std::string& url, const std::string& rcpt) {
    auto center = std::make_shared<CenterInfo>();
    center->set_id(id);
    center->set_url(url);
    center->set_rcpt(rcpt);
    return center;
}

// A configuration with centre 1 (recipients rcpt, URL "tc1") current and
// centre 2 (recipient "z", URL "tc2").
std::shared_ptr<Config> MakeConfig(const std::string& rcpt) {
    auto config = std::make_shared<Config>();
    config->AddCenter(MakeCenter(1, "tc1", rcpt));
    config->AddCenter(MakeCenter(2, "tc2", "z"));
    // Adding a centre does not select it; without this call Load would find no current centre and
    // leave the list empty.
    config->set_current_center_by_id(1);
    return config;
}

using List = CredentialCache::CredentialList;

// Expects Load to throw FileNotFoundException with the message.
void ExpectNotFound(CredentialCache& cache, bool strict, const std::string& message) {
    // Only FileNotFoundException is caught; another type escapes and fails the calling test. The
    // cache is left as Load left it, so callers can check the partial list afterwards.
    try {
        cache.Load(strict);
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const FileNotFoundException& e) {
        EXPECT_EQ(message, e.Message());
        EXPECT_EQ("File not found: " + message, e.DisplayText());
        EXPECT_EQ(0, e.Code());
    }
}

// The two URLs share no names: "z" exists only below tc2, so a switch of centre succeeds only if
// the base moves along with it.
const std::map<std::string, std::string> kCerts = {
    {"tc1|a", "cert a"}, {"tc1|b", "cert b"}, {"tc1|c", "cert c"}, {"tc2|z", "cert z"}};

}  // namespace

TEST(CredentialCache, OneCredentialPerRecipientInListOrder) {
    // Blanks around the commas are trimmed; a name listed twice gives two pairs.
    auto config = MakeConfig(" c ,a , b,c");
    auto certs = std::make_shared<BaseMapLoader>(kCerts);
    CredentialCache plain(config, certs, nullptr);
    // The second round must again give four pairs, not eight, since Load replaces the list. With
    // no key loader the key of each pair is empty.
    for (bool strict : {true, false}) {
        plain.Load(strict);
        EXPECT_EQ((List{{"cert c", ""}, {"cert a", ""}, {"cert b", ""}, {"cert c", ""}}),
                  plain.get_credential_list());
    }

    auto keys = std::make_shared<BaseMapLoader>(std::map<std::string, std::string>{
        {"keys|a", "key a"}, {"keys|b", "key b"}, {"keys|c", "key c"}}, "keys");
    // The first cache has already left "tc1" as the base of certs, so this one finds the same
    // certificates.
    CredentialCache withKeys(config, certs, keys);
    withKeys.Load(false);
    EXPECT_EQ((List{{"cert c", "key c"}, {"cert a", "key a"}, {"cert b", "key b"}, {"cert c", "key c"}}),
              withKeys.get_credential_list());
    EXPECT_EQ("keys", keys->get_base_path());  // only the certificate loader follows the centre
}

TEST(CredentialCache, MissingCertificateStrictAndNot) {
    auto config = MakeConfig("a, missing, c");
    CredentialCache cache(config, std::make_shared<BaseMapLoader>(kCerts), nullptr);
    ExpectNotFound(cache, true, "Could not load certificate file: missing");
    // The strict load stops at "missing" but keeps the pair made before it; "c" is not reached.
    EXPECT_EQ((List{{"cert a", ""}}), cache.get_credential_list());

    // The name without a certificate is skipped here. The list starts afresh, otherwise "cert a"
    // would appear twice.
    cache.Load(false);
    EXPECT_EQ((List{{"cert a", ""}, {"cert c", ""}}), cache.get_credential_list());
}

TEST(CredentialCache, NothingToLoad) {
    {
        auto config = MakeConfig("x, y");
        CredentialCache cache(config, std::make_shared<BaseMapLoader>(kCerts), nullptr);
        // Skipping missing names is not enough when none is left: a load that is not strict fails
        // if it ends with no pair at all.
        ExpectNotFound(cache, false, "Could not load any credential file");
        EXPECT_TRUE(cache.get_credential_list().empty());
    }
    {
        auto config = MakeConfig("");
        CredentialCache cache(config, std::make_shared<BaseMapLoader>(kCerts), nullptr);
        ExpectNotFound(cache, false, "Could not load any credential file");
        // With no recipients no name can be missing, so the strict load succeeds where the other
        // one fails. The old pair shows that the list is emptied even then.
        cache.set_credential_list({{"old", ""}});
        cache.Load(true);
        EXPECT_TRUE(cache.get_credential_list().empty());
    }
    {
        // Without a certificate loader every certificate is missing.
        auto config = MakeConfig("a");
        CredentialCache cache(config, nullptr, nullptr);
        ExpectNotFound(cache, true, "Could not load certificate file: a");
        ExpectNotFound(cache, false, "Could not load any credential file");
    }
}

TEST(CredentialCache, MissingKeyFailsInEitherMode) {
    auto config = MakeConfig("a, b");
    // The certificate of "b" exists and only its key is missing. Once a key loader is given, a
    // pair without a key is an error in both modes, unlike a missing certificate.
    auto keys = std::make_shared<BaseMapLoader>(std::map<std::string, std::string>{{"k|a", "key a"}}, "k");
    CredentialCache cache(config, std::make_shared<BaseMapLoader>(kCerts), keys);
    for (bool strict : {true, false}) {
        ExpectNotFound(cache, strict, "Could not load key file: b");
        EXPECT_EQ((List{{"cert a", "key a"}}), cache.get_credential_list());
    }
}

TEST(CredentialCache, NoCurrentCentreEmptiesWithoutFailing) {
    auto config = std::make_shared<Config>();
    config->AddCenter(MakeCenter(1, "tc1", "a"));
    auto certs = std::make_shared<BaseMapLoader>(kCerts);
    CredentialCache cache(config, certs, nullptr);
    for (bool strict : {true, false}) {
        // Filled again in each round, because the round before has emptied the list.
        cache.set_credential_list({{"old cert", "old key"}});
        EXPECT_NO_THROW(cache.Load(strict));
        EXPECT_TRUE(cache.get_credential_list().empty());
    }
    // Without a current centre there are no recipients, so the loader must not be asked at all.
    EXPECT_TRUE(certs->asked.empty());
}

TEST(CredentialCache, ConfigurationGoneLeavesTheListAlone) {
    auto config = MakeConfig("a");
    auto certs = std::make_shared<BaseMapLoader>(kCerts);
    CredentialCache cache(config, certs, nullptr);
    cache.Load(true);
    config.reset();  // the weak reference expires
    for (bool strict : {true, false}) {
        EXPECT_NO_THROW(cache.Load(strict));
        EXPECT_EQ((List{{"cert a", ""}}), cache.get_credential_list());
    }
    // The single request comes from the load before the reset; the two later calls return before
    // they reach the loader.
    EXPECT_EQ(1u, certs->asked.size());

    // A cache built without arguments has no configuration either and behaves as if it had
    // expired.
    CredentialCache empty;
    EXPECT_NO_THROW(empty.Load(false));
    EXPECT_TRUE(empty.get_credential_list().empty());
}

TEST(CredentialCache, OtherFailuresPassThrough) {
    auto config = MakeConfig("a");
    CredentialCache cache(config, std::make_shared<ThrowingLoader>(), nullptr);
    EXPECT_THROW(cache.Load(false), dorvel::common::ApplicationException);
    // The certificate is found here, so the exception can only come from the key loader.
    CredentialCache keys(config, std::make_shared<BaseMapLoader>(kCerts),
                         std::make_shared<ThrowingLoader>());
    EXPECT_THROW(keys.Load(false), dorvel::common::ApplicationException);
}

// A base the cache took from a centre follows the current centre; a base the
// caller gave stays.
TEST(CredentialCache, CertificateBaseFollowsTheCurrentCentre) {
    auto config = MakeConfig("a");
    auto certs = std::make_shared<BaseMapLoader>(kCerts);
    CredentialCache cache(config, certs, nullptr);
    cache.Load(true);
    EXPECT_EQ("tc1", certs->get_base_path());

    config->set_current_center_by_id(2);  // no new cache: the centre changes under it
    cache.Load(true);
    EXPECT_EQ("tc2", certs->get_base_path());
    EXPECT_EQ((List{{"cert z", ""}}), cache.get_credential_list());
    config->set_current_center_by_id(1);
    cache.Load(true);
    // One request for each load, each below the URL of the centre that was current then. A base
    // fixed at the first load would have asked for "tc1|z" in the second.
    EXPECT_EQ((std::vector<std::string>{"tc1|a", "tc2|z", "tc1|a"}), certs->asked);

    // Changed by the caller after the cache set it: kept from then on.
    certs->set_base_path("tc2");
    // Centre 1 is current but the base is now "tc2", so the cache asks for "tc2|a", which does not
    // exist. Had it put "tc1" back, the load would have succeeded.
    ExpectNotFound(cache, true, "Could not load certificate file: a");
    EXPECT_EQ("tc2", certs->get_base_path());
}

TEST(CredentialCache, GivenCertificateBaseIsKept) {
    auto config = MakeConfig("a");
    // Holds the recipients of both centres below one base, so the load after the switch succeeds
    // only if "certs" is left in place.
    auto given = std::make_shared<BaseMapLoader>(
        std::map<std::string, std::string>{{"certs|a", "cert a"}, {"certs|z", "cert z"}}, "certs");
    CredentialCache cache(config, given, nullptr);
    cache.Load(true);
    config->set_current_center_by_id(2);
    cache.Load(true);
    EXPECT_EQ("certs", given->get_base_path());
    EXPECT_EQ((List{{"cert z", ""}}), cache.get_credential_list());

    // A loader handed over later counts as given, even with the centre's URL.
    auto later = std::make_shared<BaseMapLoader>(kCerts, "tc1");
    cache.set_cert_loader(later);
    // Centre 2 is current, so the name asked for is "z", and "tc1|z" does not exist. If the cache
    // had moved the base to "tc2", the certificate would have been found.
    ExpectNotFound(cache, true, "Could not load certificate file: z");
    EXPECT_EQ("tc1", later->get_base_path());
}
