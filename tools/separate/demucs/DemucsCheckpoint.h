#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A Demucs checkpoint as plain data: what the checkpoint reader builds from a
// model file (a PyTorch archive holding a pickled package), and what the model
// is built from. Nothing here refers back to the file.

// One tensor of the model's state, converted to float32 whatever it was stored as.
struct DemucsTensor {
    std::vector<int64_t> shape;
    // Row-major, contiguous; shape's product many values (one for a scalar).
    std::vector<float> values;
};

// Plain data from the package's `args`, `kwargs` and `training_args`.
struct PickleValue {
    enum class Kind { None, Bool, Int, Float, String, Fraction, List, Dict };
    // Declared here and defaulted below the struct: defaulted in place, they would
    // need std::pair<std::string, PickleValue> complete while PickleValue is not
    // yet, which clang with libstdc++ 12 refuses.
    PickleValue();
    PickleValue(const PickleValue&);
    PickleValue(PickleValue&&) noexcept;
    PickleValue& operator=(const PickleValue&);
    PickleValue& operator=(PickleValue&&) noexcept;
    ~PickleValue();

    Kind kind = Kind::None;
    bool boolean = false;
    // Int; for a Fraction its numerator.
    int64_t integer = 0;
    // For a Fraction its denominator (> 0).
    int64_t denominator = 1;
    // Float.
    double number = 0;
    // String.
    std::string text;
    // List and tuple items.
    std::vector<PickleValue> items;
    // Dict entries in the file's order; keys are strings (others are refused).
    std::vector<std::pair<std::string, PickleValue>> entries;

    // The Dict entry named `key`, or null.
    const PickleValue* find(std::string_view key) const
    {
        for (const auto& entry : entries)
            if (entry.first == key)
                return &entry.second;
        return nullptr;
    }
};

inline PickleValue::PickleValue() = default;
inline PickleValue::PickleValue(const PickleValue&) = default;
inline PickleValue::PickleValue(PickleValue&&) noexcept = default;
inline PickleValue& PickleValue::operator=(const PickleValue&) = default;
inline PickleValue& PickleValue::operator=(PickleValue&&) noexcept = default;
inline PickleValue::~PickleValue() = default;

struct DemucsCheckpoint {
    // The model class the package names ("HTDemucs").
    std::string modelClass;
    // Positional and keyword arguments the model was built with (a List and a Dict).
    PickleValue args;
    PickleValue kwargs;
    // The model's state: parameter and buffer name → tensor.
    std::map<std::string, DemucsTensor> state;
};
