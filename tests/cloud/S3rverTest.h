#pragma once

#include "LoopbackServers.h"

#include "cloud/StemCloud.h"

#include <gtest/gtest.h>

namespace cloudtest
{

// A test against s3rver over TLS with a client that knows its keys; both the transfer
// functions and the session trust the test's authority. Skips, saying why, when
// s3rver is not installed.
class S3rverTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(authority.ok());
        if (!store.ok())
            GTEST_SKIP() << store.why().toStdString();
        CloudSession::setAuthorityFile(authority.authorityFile());
    }
    void TearDown() override { CloudSession::setAuthorityFile({}); }

    static inline const QString volume = QStringLiteral("vol1234567");
    TestAuthority authority;
    S3rver store{authority, volume};
    StemCloud cloud{CloudCredentials{"api", S3rver::accessKey, S3rver::secretKey},
                    {store.hostAndPort(), volume}};
};

} // namespace cloudtest
