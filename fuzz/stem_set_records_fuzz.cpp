// What a stem set folder and the settings say about a set: its practice record
// ("practice.json", with the key estimate nested in it) and the remembered layout's
// raw value. A damaged record counts as no record; nothing may crash.
#include "FuzzInput.h"

#include "audio/StemPractice.h"
#include "separation/StemLayout.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzinput::writeFile(StemPractice::fileName, data, size);
    if (const std::optional<StemPractice> record = StemPractice::read(fuzzinput::folder().path())) {
        (void)record->toJson();
        (void)record->selection();
    }
    if (const std::optional<StemLayout> layout =
            StemLayout::fromRawValue(QString::fromUtf8(fuzzinput::bytes(data, size))))
        (void)layout->names();
    return 0;
}
