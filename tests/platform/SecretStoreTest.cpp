#include "platform/KeychainSecretStore.h"
#include "support/MemorySecretStore.h"

#include <QCoreApplication>
#include <QUuid>
#include <gtest/gtest.h>

#include <thread>

namespace
{

// The real keyring is only used inside ./test, which starts a private Secret Service;
// anywhere else these tests would reach the user's own keyring, so they skip.
class KeychainTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariable("QM_PRIVATE_KEYRING") != QStringLiteral("1"))
            GTEST_SKIP() << "no private Secret Service (run through ./test)";
        SecretStore::install(nullptr);
    }

    // A key of its own per test, since the tests run in parallel on one keyring.
    const QString key = QStringLiteral("test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
};

// Gives the tests the raw side of the real keyring, for data no write would produce.
struct RawKeychain : KeychainSecretStore {
    using KeychainSecretStore::load;
    using KeychainSecretStore::save;
};

} // namespace

TEST_F(KeychainTest, WritesReadsReplacesAndDeletes)
{
    EXPECT_EQ(SecretStore::read(key), std::nullopt);

    ASSERT_TRUE(SecretStore::write(key, QStringLiteral("  first token\n")));
    EXPECT_EQ(SecretStore::read(key), QStringLiteral("first token"));

    ASSERT_TRUE(SecretStore::write(key, QStringLiteral("second token ü")));
    EXPECT_EQ(SecretStore::read(key), QStringLiteral("second token ü"));

    ASSERT_TRUE(SecretStore::write(key, QStringLiteral(" \t\n")));
    EXPECT_EQ(SecretStore::read(key), std::nullopt);
    RawKeychain raw;
    EXPECT_EQ(raw.load(SecretStore::service, key), std::nullopt) << "a blank value deletes the item";

    EXPECT_TRUE(SecretStore::write(key, std::nullopt)) << "deleting nothing succeeds";
}

TEST_F(KeychainTest, DataThatIsNotUtf8ReadsAsAbsent)
{
    RawKeychain raw;
    ASSERT_TRUE(raw.save(SecretStore::service, key, QByteArray("\xff\xfe token", 8)));
    EXPECT_EQ(SecretStore::read(key), std::nullopt);
    SecretStore::write(key, std::nullopt);
}

TEST_F(KeychainTest, WorksFromABackgroundThread)
{
    std::optional<QString> seen;
    bool written = false;
    std::thread worker([&] {
        written = SecretStore::write(key, QStringLiteral("from a worker"));
        seen = SecretStore::read(key);
    });
    // The keyring calls are carried out by this (the main) thread's event loop.
    while (!seen)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_TRUE(written);
    EXPECT_EQ(seen, QStringLiteral("from a worker"));
    SecretStore::write(key, std::nullopt);
}

TEST(SecretStore, EmptyOrInvalidDataReadsAsAbsentAndFailuresAreReported)
{
    ScopedMemorySecretStore store;
    store->putRaw(QStringLiteral("empty"), QByteArray());
    store->putRaw(QStringLiteral("bad"), QByteArray("\xc3\x28", 2));
    store->putRaw(QStringLiteral("padded"), QByteArray(" kept as stored "));
    EXPECT_EQ(SecretStore::read(QStringLiteral("empty")), std::nullopt);
    EXPECT_EQ(SecretStore::read(QStringLiteral("bad")), std::nullopt);
    EXPECT_EQ(SecretStore::read(QStringLiteral("padded")), QStringLiteral(" kept as stored "));

    store->setAvailable(false);
    EXPECT_FALSE(SecretStore::write(QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_EQ(SecretStore::read(QStringLiteral("padded")), std::nullopt);
}
