// Uploads against a third-party object store (s3rver), which lists no parts (it
// answers the listing with 405), as well as against the project's own store.
#include "S3rverTest.h"

#include "cloud/StemCloud.h"

#include <gtest/gtest.h>

namespace
{

class S3rverUpload : public cloudtest::S3rverTest
{
};

QByteArray song(int64_t size)
{
    QByteArray bytes(qsizetype(size), 0);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131 + i / 4093) & 0xff);
    return bytes;
}

} // namespace

TEST_F(S3rverUpload, TheRoundTripAndAMultipartUploadSucceed)
{
    std::vector<UploadUpdate::Kind> steps;
    EXPECT_EQ(cloud.testUpload([&](const UploadUpdate& update) { steps.push_back(update.kind); }),
              std::nullopt);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back(), UploadUpdate::Kind::cleaning);

    for (const int64_t size : {StemCloud::partSize + 1, 5 * StemCloud::partSize / 2}) {
        const QByteArray bytes = song(size);
        std::vector<UploadUpdate> updates;
        cloud.upload(bytes, "job5", [&](const UploadUpdate& update) { updates.push_back(update); });
        EXPECT_EQ(cloud.storageRequest("GET", "job5", {}, std::nullopt, 1).body, bytes) << size;
        ASSERT_FALSE(updates.empty());
        EXPECT_EQ(updates.back(), UploadUpdate::of(UploadUpdate::Kind::assembling));
    }
}
