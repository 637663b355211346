/*
 * Checks that cloud credentials survive a trip through the secret store as one JSON item, and what
 * happens when that item is damaged or cannot be written. Most tests swap in a memory store for
 * their scope, which lets them inspect and plant raw bytes behind the credentials class. The last
 * one uses the system keyring and runs only when the environment says a private one is present.
 */
#include "cloud/CloudCredentials.h"
#include "platform/SecretStore.h"
#include "separation/CloudFailure.h"
#include "support/MemorySecretStore.h"

#include <gtest/gtest.h>

namespace
{

// The slash and plus in the secret show that such characters are stored unescaped.
const CloudCredentials sample{QStringLiteral("rp_api"), QStringLiteral("user_ak"),
                              QStringLiteral("s3cr/t+key")};

bool same(const std::optional<CloudCredentials>& a, const CloudCredentials& b)
{
    // An empty optional compares as different, so a failed read cannot pass for a match.
    return a && a->apiKey == b.apiKey && a->accessKey == b.accessKey && a->secretKey == b.secretKey;
}

TEST(CloudCredentials, SavesAsJsonUnderItsOwnItemAndReadsBack)
{
    ScopedMemorySecretStore store;
    EXPECT_FALSE(CloudCredentials::read());
    sample.save();
    EXPECT_EQ(store->itemCount(), 1);
    const std::optional<QByteArray> raw = store->raw("runpod", "com.harrowfen.gorvane.cloud");
    ASSERT_TRUE(raw);
    // The comparison is byte for byte, so key order and spacing are part of the stored format.
    EXPECT_EQ(*raw, R"({"accessKey":"user_ak","apiKey":"rp_api","secretKey":"s3cr/t+key"})");
    EXPECT_TRUE(same(CloudCredentials::read(), sample));

    // Saving again replaces the item's data rather than adding a second item.
    const CloudCredentials other{"a2", "b2", "c2"};
    other.save();
    EXPECT_EQ(store->itemCount(), 1);
    EXPECT_TRUE(same(CloudCredentials::read(), other));
}

TEST(CloudCredentials, MalformedItemsReadAsNothing)
{
    ScopedMemorySecretStore store;
    // A missing field, a number or null in place of text, a non-object and unparsable data all
    // give no credentials, rather than partly filled ones.
    for (const char* json :
         {R"({"apiKey":"a","accessKey":"b"})", R"({"apiKey":"a","accessKey":"b","secretKey":1})",
          R"({"apiKey":"a","accessKey":null,"secretKey":"c"})", "[]", "not json", ""}) {
        store->putRaw("runpod", json, "com.harrowfen.gorvane.cloud");
        EXPECT_FALSE(CloudCredentials::read()) << json;
    }
    // Empty texts are texts: the record is there, with empty fields.
    store->putRaw("runpod", R"({"apiKey":"","accessKey":"","secretKey":"","extra":3})",
                  "com.harrowfen.gorvane.cloud");
    EXPECT_TRUE(same(CloudCredentials::read(), CloudCredentials{}));
}

TEST(CloudCredentials, AFailedSaveSaysSoAndKeepsTheEarlierItem)
{
    ScopedMemorySecretStore store;
    sample.save();
    store->setAvailable(false);
    try {
        CloudCredentials{"x", "y", "z"}.save();
        FAIL() << "the save should have failed";
    } catch (const CloudFailure& failure) {
        EXPECT_EQ(failure.message(), "Could not save credentials in Keychain.");
    }
    // The store must be reachable again before reading, or the check could not tell a kept item
    // from a lost one.
    store->setAvailable(true);
    EXPECT_TRUE(same(CloudCredentials::read(), sample));
}

// The real Secret Service, in the private keyring ./test starts.
TEST(CloudCredentialsKeyring, RoundTripsThroughTheSystemKeyring)
{
    if (qEnvironmentVariable("QM_PRIVATE_KEYRING") != QStringLiteral("1"))
        GTEST_SKIP() << "no private Secret Service (run through ./test)";
    SecretStore::install(nullptr);
    sample.save();
    EXPECT_TRUE(same(CloudCredentials::read(), sample));
    const CloudCredentials replaced{"k1", "k2", "k3"};
    replaced.save();
    EXPECT_TRUE(same(CloudCredentials::read(), replaced));
    // readItem takes the two names in the opposite order to the memory store's raw and putRaw.
    EXPECT_EQ(SecretStore::readItem("com.harrowfen.gorvane.cloud", "runpod"), replaced.json());
}

} // namespace
