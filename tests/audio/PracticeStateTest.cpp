/*
 * Checks the JSON form of a practice state, and of a mix that nests one beside its volumes and its
 * muted and soloed names. Both directions are strict: decoding throws AppError on a missing or
 * mistyped member, and encoding throws it on a number that is not finite. Only the two loop ends
 * may be absent. The failure tests start from good values, spoil one part and expect the throw, so
 * a new required member has to be added to the literals here as well.
 */
#include "audio/PracticeState.h"
#include "audio/MixState.h"
#include "platform/AppError.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace
{

constexpr double inf = std::numeric_limits<double>::infinity();

QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(json).object();
}

// Holds no loop members on purpose: it has to equal the encoding of a state whose loop ends are
// unset, and the decoding tests add or remove members from it.
const char* const soundState =
    R"({"sourceBPM":97.5,"targetBPM":80,"semitones":-2,"fineCents":12.5,"loopEnabled":true,"position":3.25})";

TEST(PracticeState, ValidOnlyWithFinitePositiveTempi)
{
    struct Case {
        double source, target;
        bool valid;
    };
    // 1e-300 shows that any positive finite tempo passes, with no lower limit near zero. Infinity
    // and NaN need cases of their own, as infinity would pass a plain test for being above zero.
    const Case cases[] = {
        {120, 120, true},  {1e-300, 120, true},        {120, 1e-300, true},        {0, 120, false},
        {120, 0, false},   {-90, 120, false},          {120, -1, false},           {inf, 120, false},
        {120, inf, false}, {std::nan(""), 120, false}, {120, std::nan(""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << " " << c.target);
        EXPECT_EQ((PracticeState(c.source, c.target).isValid()), c.valid);
    }
    // Loop order and playhead take no part.
    EXPECT_TRUE((PracticeState(120, 120, 0, 0, true, 9, 2, -4).isValid()));
}

TEST(PracticeState, JsonRoundTripKeepsEveryFieldAndLeavesUnsetLoopsOut)
{
    // The loop runs backwards, from 10.125 to 4, and the position is negative. The round trip must
    // keep such values as they are, neither swapping nor clamping them.
    const PracticeState full(97.5, 80, -2, 12.5, true, 10.125, 4, -1);
    EXPECT_EQ(PracticeState::fromJson(full.toJson()), full);

    const PracticeState noLoop(97.5, 80, -2, 12.5, true, std::nullopt, std::nullopt, 3.25);
    EXPECT_EQ(noLoop.toJson(), parse(soundState));
    EXPECT_EQ(PracticeState::fromJson(noLoop.toJson()), noLoop);

    PracticeState startOnly = noLoop;
    // A start of 0 is a set value, not an unset one, so it must come back as 0 while the end stays
    // absent.
    startOnly.loopStart = 0;
    EXPECT_FALSE(startOnly.toJson().contains("loopEnd"));
    EXPECT_EQ(PracticeState::fromJson(startOnly.toJson()), startOnly);
}

TEST(PracticeState, NullLoopMembersReadAsUnset)
{
    QJsonObject object = parse(soundState);
    object.insert("loopStart", QJsonValue::Null);
    object.insert("loopEnd", QJsonValue::Null);
    const auto state = PracticeState::fromJson(object);
    EXPECT_FALSE(state.loopStart);
    EXPECT_FALSE(state.loopEnd);
}

TEST(PracticeState, MissingOrMistypedMembersFailTheDecode)
{
    struct Case {
        const char* key;
        QJsonValue value; // undefined = remove the member
    };
    // A null is accepted for the loop ends but not for fineCents, and an optional loop end still
    // has to be a number once it is there. Nothing is converted: 1 does not pass for true, nor
    // "80" for 80.
    const Case cases[] = {
        {"position", QJsonValue::Undefined},
        {"sourceBPM", QJsonValue::Undefined},
        {"fineCents", QJsonValue::Null},
        {"loopEnabled", 1},
        {"targetBPM", "80"},
        {"loopStart", "0"},
        {"loopEnd", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        QJsonObject object = parse(soundState);
        if (c.value.isUndefined())
            object.remove(c.key);
        else
            object.insert(c.key, c.value);
        EXPECT_THROW(PracticeState::fromJson(object), AppError);
    }
}

TEST(PracticeState, ANonFiniteNumberFailsTheEncode)
{
    // The JSON writer would store it as null, and null would not read back.
    PracticeState cases[7];
    // Each state has one bad field and defaults elsewhere, so a throw can only come from the check
    // of that field.
    cases[0].sourceBPM = inf;
    cases[1].targetBPM = std::nan("");
    cases[2].semitones = -inf;
    cases[3].fineCents = std::nan("");
    cases[4].loopStart = inf;
    cases[5].loopEnd = std::nan("");
    cases[6].position = inf;
    for (const PracticeState& state : cases)
        EXPECT_THROW(state.toJson(), AppError);
}

TEST(MixState, DefaultAndFullStatesRoundTrip)
{
    EXPECT_EQ(MixState::fromJson(MixState().toJson()), MixState());
    EXPECT_EQ(MixState().toJson(),
              parse(R"({"practice":{"sourceBPM":120,"targetBPM":120,"semitones":0,"fineCents":0,
                        "loopEnabled":false,"position":0},"volumes":{},"muted":[],"soloed":[]})"));

    // The volume of 1.5 shows that values above 1 are kept, and "other" is muted without having a
    // volume, so the name lists need not agree with the volume map.
    const MixState full(PracticeState(92, 120, 0, 0, false, 1, 2),
                        {{"vocals", 0.25f}, {"bass", 1.5f}, {"drums", 0}}, {"drums", "other"}, {"vocals"});
    EXPECT_EQ(MixState::fromJson(full.toJson()), full);
}

TEST(MixState, ReadsNamesInAnyOrder)
{
    const auto state =
        MixState::fromJson(parse(R"({"practice":{"sourceBPM":120,"targetBPM":120,"semitones":0,"fineCents":0,
                  "loopEnabled":false,"position":0},"volumes":{"piano":0.5},
                  "muted":["vocals","bass"],"soloed":[]})"));
    // The names keep the order of the file; they are not sorted on reading.
    EXPECT_EQ(state.muted, QStringList({"vocals", "bass"}));
    EXPECT_EQ(state.volumes.value("piano"), 0.5f);
}

TEST(MixState, EveryMemberIsRequiredAndChecked)
{
    const QJsonObject sound = MixState({}, {{"bass", 1}}, {"bass"}).toJson();
    struct Case {
        const char* what;
        const char* key;
        QJsonValue value; // undefined = remove the member
    };
    // 1e300 is a valid JSON number but far above the largest float, about 3.4e38, so it is refused
    // instead of turning into infinity.
    const Case cases[] = {
        {"no soloed", "soloed", QJsonValue::Undefined},
        {"no muted", "muted", QJsonValue::Undefined},
        {"no volumes", "volumes", QJsonValue::Undefined},
        {"no practice", "practice", QJsonValue::Undefined},
        {"practice without position", "practice", QJsonObject{{"sourceBPM", 1}}},
        {"muted name not text", "muted", QJsonArray{1}},
        {"soloed not a list", "soloed", "vocals"},
        {"volume not a number", "volumes", QJsonObject{{"bass", "loud"}}},
        {"volume beyond a float", "volumes", QJsonObject{{"bass", 1e300}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject object = sound;
        if (c.value.isUndefined())
            object.remove(c.key);
        else
            object.insert(c.key, c.value);
        EXPECT_THROW(MixState::fromJson(object), AppError);
    }
}

TEST(MixState, ANonFiniteVolumeOrPracticeValueFailsTheEncode)
{
    EXPECT_THROW(MixState({}, {{"bass", std::numeric_limits<float>::infinity()}}).toJson(), AppError);
    // The NaN is the position inside the nested practice state, so a bad inner value must fail the
    // encoding of the whole mix.
    EXPECT_THROW(MixState(PracticeState(120, 120, 0, 0, false, {}, {}, std::nan(""))).toJson(), AppError);
}

} // namespace
