#include "cloud/StorageXml.h"
#include "cloud/StemCloud.h"

#include <gtest/gtest.h>

namespace
{

QByteArray nested(qsizetype depth, const QByteArray& inner = "<Code>SlowDown</Code>")
{
    return QByteArray("<a>").repeated(depth - 1) + inner + QByteArray("</a>").repeated(depth - 1);
}

} // namespace

TEST(StorageXml, NestingIsBoundedAtAnyDepth)
{
    struct Case {
        qsizetype depth; // of the innermost element
        bool parses;
    };
    // 400,000 levels is 2.8 MB of reply, well inside the reply cap.
    for (const Case c : {Case{3, true}, Case{StorageXml::maxDepth, true},
                         Case{StorageXml::maxDepth + 1, false}, Case{400'000, false}}) {
        const QByteArray body = nested(c.depth);
        EXPECT_EQ(StorageXml::tryParse(body).has_value(), c.parses) << c.depth;
        if (!c.parses) {
            try {
                StorageXml::parse(body);
                ADD_FAILURE() << c.depth;
            } catch (const AppError& error) {
                EXPECT_EQ(error.domain(), QStringLiteral("XML"));
            }
        }
    }
    // The error code is read from a plain error document only.
    EXPECT_EQ(StemCloud::storageErrorCode("<Error>" + nested(400'000) + "<Code>SlowDown</Code></Error>"),
              QString());
    EXPECT_EQ(StemCloud::storageErrorCode("<Error><Code>SlowDown</Code></Error>"),
              QStringLiteral("SlowDown"));
}
