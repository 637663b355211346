// The restricted unpickler behind decodeDemucsPackage (DemucsCheckpointReader.h).
//
// Objects live in one arena and refer to each other by index, so a pickle that
// makes a list contain itself builds a harmless cycle of numbers, not a leak.
#include "DemucsCheckpointReader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <unordered_map>

namespace
{

// Bounds on what one pickle may build. The released models have a few hundred
// tensors and a few thousand objects; these leave room for much larger models.
constexpr size_t maxPickleBytes = size_t(64) << 20;
constexpr size_t maxObjects = size_t(4) << 20;
constexpr size_t maxMemo = size_t(4) << 20;
constexpr size_t maxStack = size_t(1) << 20;
constexpr size_t maxMarks = 4096;
constexpr int maxDepth = 64;
constexpr int maxDimensions = 8;
// Half a billion values (2 GB as float32) in all tensors of one checkpoint.
constexpr int64_t maxTotalValues = int64_t(1) << 29;

[[noreturn]] void refuse(const std::string& why)
{
    throw std::runtime_error(why);
}

enum class Type { None, Bool, Int, Float, String, Tuple, List, Dict, Global, Fraction, Storage, Tensor };

enum class Callable { NotCallable, OrderedDict, RebuildTensor, Fraction };

enum class Precision { Half, Single };

struct Object {
    Type type = Type::None;
    bool boolean = false;
    int64_t integer = 0;     // Int; Fraction numerator; Storage value count; Tensor index
    int64_t denominator = 1; // Fraction
    double number = 0;
    std::string text; // String; Global "module name"; Storage key
    Callable callable = Callable::NotCallable;
    bool storageType = false; // a Global naming a storage type
    Precision precision = Precision::Single;
    std::vector<size_t> items;                           // Tuple, List
    std::vector<std::pair<std::string, size_t>> entries; // Dict
    std::map<std::string, size_t> keys;                  // Dict: key → entry
};

class Unpickler
{
public:
    Unpickler(std::string_view bytes, const std::function<std::string_view(const std::string&)>& storage)
        : data(bytes), storage(storage)
    {
    }

    DemucsCheckpoint run();

private:
    std::string_view data;
    size_t position = 0;
    const std::function<std::string_view(const std::string&)>& storage;
    std::vector<Object> arena;
    std::vector<size_t> stack;
    std::vector<size_t> marks;
    std::unordered_map<uint64_t, size_t> memo;
    std::vector<DemucsTensor> tensors;
    int64_t totalValues = 0;

    const uint8_t* take(size_t count)
    {
        if (count > data.size() - position)
            refuse("The model file ends in the middle of its data.");
        const auto* start = reinterpret_cast<const uint8_t*>(data.data()) + position;
        position += count;
        return start;
    }
    uint64_t little(size_t count)
    {
        const uint8_t* bytes = take(count);
        uint64_t value = 0;
        for (size_t i = count; i-- > 0;)
            value = (value << 8) | bytes[i];
        return value;
    }
    std::string text(size_t count)
    {
        const uint8_t* bytes = take(count);
        return std::string(reinterpret_cast<const char*>(bytes), count);
    }
    std::string line()
    {
        const size_t end = data.find('\n', position);
        if (end == std::string_view::npos || end - position > 256)
            refuse("The model file ends in the middle of its data.");
        std::string result(data.substr(position, end - position));
        position = end + 1;
        return result;
    }

    size_t make(Object object)
    {
        if (arena.size() >= maxObjects)
            refuse("The model file holds too many objects.");
        arena.push_back(std::move(object));
        return arena.size() - 1;
    }
    size_t make(Type type)
    {
        Object object;
        object.type = type;
        return make(std::move(object));
    }
    void push(size_t index)
    {
        if (stack.size() >= maxStack)
            refuse("The model file's data is nested too deeply.");
        stack.push_back(index);
    }
    size_t pop()
    {
        if (stack.empty() || (!marks.empty() && stack.size() <= marks.back()))
            refuse("The model file's data is damaged (an instruction lacks its operand).");
        const size_t index = stack.back();
        stack.pop_back();
        return index;
    }
    size_t top()
    {
        if (stack.empty() || (!marks.empty() && stack.size() <= marks.back()))
            refuse("The model file's data is damaged (an instruction lacks its operand).");
        return stack.back();
    }
    // The objects above the latest mark, which is removed with them.
    std::vector<size_t> popToMark()
    {
        if (marks.empty())
            refuse("The model file's data is damaged (a group has no start).");
        const size_t start = marks.back();
        marks.pop_back();
        std::vector<size_t> items(stack.begin() + std::ptrdiff_t(start), stack.end());
        stack.resize(start);
        return items;
    }

    void append(size_t list, size_t item)
    {
        if (arena[list].type != Type::List)
            refuse("The model file's data is damaged (items added to something that is not a list).");
        arena[list].items.push_back(item);
    }
    void setItem(size_t dict, size_t key, size_t value)
    {
        if (arena[dict].type != Type::Dict)
            refuse("The model file's data is damaged (entries added to something that is not a dictionary).");
        if (arena[key].type != Type::String)
            refuse("The model file holds a dictionary whose keys are not all names.");
        Object& target = arena[dict];
        const std::string& name = arena[key].text;
        const auto found = target.keys.find(name);
        if (found != target.keys.end()) {
            target.entries[found->second].second = value;
        } else {
            target.keys.emplace(name, target.entries.size());
            target.entries.emplace_back(name, value);
        }
    }
    void tuple(std::vector<size_t> items)
    {
        Object object;
        object.type = Type::Tuple;
        object.items = std::move(items);
        push(make(std::move(object)));
    }

    void global(const std::string& module, const std::string& name);
    void reduce();
    void persistentLoad();
    size_t rebuildTensor(const Object& args);
    size_t fraction(const Object& args);
    PickleValue plain(size_t index, int depth, const char* where);
    size_t plainNodes = 0;
    DemucsCheckpoint package(size_t root);
};

std::string quoted(const std::string& module, const std::string& name)
{
    std::string shown;
    for (const char c : module + '.' + name)
        shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    return "\u201c" + shown.substr(0, 120) + "\u201d";
}

bool isIdentifier(const std::string& text)
{
    if (text.empty() || text.size() > 100 || std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// "demucs" or "demucs.something.else": where the model classes live.
bool isDemucsModule(const std::string& module)
{
    if (module != "demucs" && module.rfind("demucs.", 0) != 0)
        return false;
    size_t start = 0;
    while (start <= module.size()) {
        const size_t end = std::min(module.find('.', start), module.size());
        if (!isIdentifier(module.substr(start, end - start)))
            return false;
        start = end + 1;
    }
    return true;
}

void Unpickler::global(const std::string& module, const std::string& name)
{
    Object object;
    object.type = Type::Global;
    object.text = module + ' ' + name;
    if (module == "collections" && name == "OrderedDict") {
        object.callable = Callable::OrderedDict;
    } else if (module == "torch._utils" && name == "_rebuild_tensor_v2") {
        object.callable = Callable::RebuildTensor;
    } else if (module == "fractions" && name == "Fraction") {
        object.callable = Callable::Fraction;
    } else if (module == "torch" && name == "HalfStorage") {
        object.storageType = true;
        object.precision = Precision::Half;
    } else if (module == "torch" && name == "FloatStorage") {
        object.storageType = true;
        object.precision = Precision::Single;
    } else if (isDemucsModule(module) && isIdentifier(name)) {
        // The model class: only ever a name to record.
    } else if (module == "torch" && name.size() > 7 && name.compare(name.size() - 7, 7, "Storage") == 0) {
        refuse("The model file stores its weights as " + quoted(module, name) +
               ", which this separator cannot read (it reads half and single precision).");
    } else {
        refuse("The model file refers to " + quoted(module, name) +
               ", which a model file may not use; it was not loaded.");
    }
    push(make(std::move(object)));
}

void Unpickler::reduce()
{
    const size_t argsIndex = pop();
    const size_t calleeIndex = pop();
    const Object& callee = arena[calleeIndex];
    if (callee.type != Type::Global || callee.callable == Callable::NotCallable)
        refuse("The model file asks to build an object from " +
               (callee.type == Type::Global ? "\u201c" + callee.text + "\u201d" : std::string("plain data")) +
               ", which a model file may not do.");
    if (arena[argsIndex].type != Type::Tuple)
        refuse("The model file's data is damaged (an object's arguments are not a tuple).");
    const Object args = arena[argsIndex];
    switch (callee.callable) {
    case Callable::OrderedDict:
        if (!args.items.empty())
            refuse(
                "The model file builds an ordered dictionary from arguments, which a model file may not do.");
        push(make(Type::Dict));
        break;
    case Callable::RebuildTensor:
        push(rebuildTensor(args));
        break;
    case Callable::Fraction:
        push(fraction(args));
        break;
    case Callable::NotCallable:
        break;
    }
}

// BINPERSID: ("storage", storage type, key, location, value count).
void Unpickler::persistentLoad()
{
    const Object id = arena[pop()];
    const auto part = [&](size_t i) -> const Object& { return arena[id.items[i]]; };
    if (id.type != Type::Tuple || id.items.size() != 5 || part(0).type != Type::String ||
        part(0).text != "storage")
        refuse("The model file refers to outside data in a way a model file may not.");
    const Object& kind = part(1);
    if (kind.type != Type::Global || !kind.storageType)
        refuse("The model file's data is damaged (a storage without a storage type).");
    const Object& key = part(2);
    if (key.type != Type::String || key.text.empty() || key.text.size() > 100 ||
        !std::all_of(key.text.begin(), key.text.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }))
        refuse("The model file's data is damaged (a storage with a bad name).");
    const Object& count = part(4);
    if (count.type != Type::Int || count.integer < 0 || count.integer > maxTotalValues)
        refuse("The model file's data is damaged (a storage of impossible size).");
    Object result;
    result.type = Type::Storage;
    result.text = key.text;
    result.integer = count.integer;
    result.precision = kind.precision;
    push(make(std::move(result)));
}

float halfToFloat(uint16_t half)
{
    const uint32_t sign = uint32_t(half >> 15) << 31;
    uint32_t exponent = (half >> 10) & 0x1f;
    uint32_t mantissa = half & 0x3ff;
    uint32_t bits = 0;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal: normalise it.
        exponent = 113;
        while ((mantissa & 0x400) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | (exponent << 23) | ((mantissa & 0x3ff) << 13);
    }
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

bool intTuple(const Object& tuple, const std::vector<Object>& arena, std::vector<int64_t>& out)
{
    if (tuple.type != Type::Tuple || tuple.items.size() > size_t(maxDimensions))
        return false;
    for (const size_t item : tuple.items) {
        if (arena[item].type != Type::Int || arena[item].integer < 0)
            return false;
        out.push_back(arena[item].integer);
    }
    return true;
}

// _rebuild_tensor_v2(storage, offset, size, stride, requires_grad, hooks[, metadata]).
size_t Unpickler::rebuildTensor(const Object& args)
{
    const auto bad = [](const std::string& why) {
        refuse("The model file holds a damaged tensor (" + why + ").");
    };
    if (args.items.size() != 6 && args.items.size() != 7)
        bad("wrong number of parts");
    const Object& source = arena[args.items[0]];
    const Object& offset = arena[args.items[1]];
    if (source.type != Type::Storage)
        bad("no storage");
    if (offset.type != Type::Int || offset.integer < 0)
        bad("bad offset");
    std::vector<int64_t> shape;
    std::vector<int64_t> strides;
    if (!intTuple(arena[args.items[2]], arena, shape) || !intTuple(arena[args.items[3]], arena, strides) ||
        shape.size() != strides.size())
        bad("bad shape");
    if (arena[args.items[4]].type != Type::Bool)
        bad("bad flags");
    const Object& hooks = arena[args.items[5]];
    if (hooks.type != Type::Dict || !hooks.entries.empty())
        bad("it carries hooks");
    if (args.items.size() == 7 && arena[args.items[6]].type != Type::Dict)
        bad("bad metadata");

    // Every index the tensor reaches must lie inside its storage.
    int64_t count = 1;
    int64_t last = offset.integer;
    for (size_t d = 0; d < shape.size(); ++d) {
        if (shape[d] > maxTotalValues || (shape[d] != 0 && count > maxTotalValues / shape[d]))
            bad("too large");
        count *= shape[d];
    }
    if (count > 0)
        for (size_t d = 0; d < shape.size(); ++d) {
            if (strides[d] > maxTotalValues)
                bad("bad strides");
            last += (shape[d] - 1) * strides[d];
            if (last > maxTotalValues)
                bad("bad strides");
        }
    if (count > 0 && last >= source.integer)
        bad("it reaches past its storage");
    totalValues += count;
    if (totalValues > maxTotalValues)
        refuse("The model file's tensors are too large.");

    const size_t elementBytes = source.precision == Precision::Half ? 2 : 4;
    const std::string_view bytes = storage(source.text);
    if (bytes.size() != size_t(source.integer) * elementBytes)
        refuse("The model file is damaged (a storage is not the size its tensors say).");
    const auto* raw = reinterpret_cast<const uint8_t*>(bytes.data());

    DemucsTensor tensor;
    tensor.shape = shape;
    tensor.values.resize(size_t(count));
    std::vector<int64_t> at(shape.size(), 0);
    int64_t where = offset.integer;
    for (int64_t i = 0; i < count; ++i) {
        if (elementBytes == 2) {
            uint16_t half;
            std::memcpy(&half, raw + size_t(where) * 2, 2);
            tensor.values[size_t(i)] = halfToFloat(half);
        } else {
            std::memcpy(&tensor.values[size_t(i)], raw + size_t(where) * 4, 4);
        }
        for (size_t d = shape.size(); d-- > 0;) {
            if (++at[d] < shape[d]) {
                where += strides[d];
                break;
            }
            where -= (shape[d] - 1) * strides[d];
            at[d] = 0;
        }
    }
    tensors.push_back(std::move(tensor));
    Object result;
    result.type = Type::Tensor;
    result.integer = int64_t(tensors.size() - 1);
    return make(std::move(result));
}

bool parseInteger(const std::string& text, int64_t& out)
{
    if (text.empty() || text.size() > 18)
        return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size())
        return false;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
        value = value * 10 + (text[i] - '0');
    }
    out = text[0] == '-' ? -value : value;
    return true;
}

// Fraction(numerator, denominator), or Fraction("n/d") as older Pythons pickle it.
size_t Unpickler::fraction(const Object& args)
{
    Object result;
    result.type = Type::Fraction;
    bool ok = false;
    if (args.items.size() == 2 && arena[args.items[0]].type == Type::Int &&
        arena[args.items[1]].type == Type::Int) {
        result.integer = arena[args.items[0]].integer;
        result.denominator = arena[args.items[1]].integer;
        ok = true;
    } else if (args.items.size() == 1 && arena[args.items[0]].type == Type::String) {
        const std::string& text = arena[args.items[0]].text;
        const size_t slash = text.find('/');
        ok = slash == std::string::npos ? parseInteger(text, result.integer)
                                        : parseInteger(text.substr(0, slash), result.integer) &&
                                              parseInteger(text.substr(slash + 1), result.denominator);
    }
    if (!ok || result.denominator <= 0)
        refuse("The model file holds a damaged fraction.");
    return make(std::move(result));
}

PickleValue Unpickler::plain(size_t index, int depth, const char* where)
{
    // Shared and self-containing objects unfold into trees here: both are bounded.
    if (depth > maxDepth)
        refuse(std::string("The model file's ") + where + " are nested too deeply.");
    if (++plainNodes > maxObjects)
        refuse("The model file holds too many objects.");
    const Object& object = arena[index];
    PickleValue value;
    switch (object.type) {
    case Type::None:
        break;
    case Type::Bool:
        value.kind = PickleValue::Kind::Bool;
        value.boolean = object.boolean;
        break;
    case Type::Int:
        value.kind = PickleValue::Kind::Int;
        value.integer = object.integer;
        break;
    case Type::Float:
        value.kind = PickleValue::Kind::Float;
        value.number = object.number;
        break;
    case Type::String:
        value.kind = PickleValue::Kind::String;
        value.text = object.text;
        break;
    case Type::Fraction:
        value.kind = PickleValue::Kind::Fraction;
        value.integer = object.integer;
        value.denominator = object.denominator;
        break;
    case Type::Tuple:
    case Type::List:
        value.kind = PickleValue::Kind::List;
        for (const size_t item : object.items)
            value.items.push_back(plain(item, depth + 1, where));
        break;
    case Type::Dict:
        value.kind = PickleValue::Kind::Dict;
        for (const auto& [key, item] : object.entries)
            value.entries.emplace_back(key, plain(item, depth + 1, where));
        break;
    case Type::Global:
    case Type::Storage:
    case Type::Tensor:
        refuse(std::string("The model file's ") + where + " hold something other than plain data.");
    }
    return value;
}

DemucsCheckpoint Unpickler::package(size_t root)
{
    const Object& top = arena[root];
    if (top.type != Type::Dict)
        refuse("The file is not a Demucs model (it holds no model package).");
    const auto entry = [&](const char* name) {
        const auto found = top.keys.find(name);
        if (found == top.keys.end())
            refuse(std::string("The file is not a Demucs model (its package has no \u201c") + name +
                   "\u201d).");
        return top.entries[found->second].second;
    };
    DemucsCheckpoint checkpoint;
    const Object& klass = arena[entry("klass")];
    if (klass.type != Type::Global || klass.callable != Callable::NotCallable || klass.storageType)
        refuse("The file is not a Demucs model (its package names no model class).");
    checkpoint.modelClass = klass.text.substr(klass.text.find(' ') + 1);

    checkpoint.args = plain(entry("args"), 0, "model arguments");
    if (checkpoint.args.kind != PickleValue::Kind::List)
        refuse("The model file's model arguments are not a list.");
    checkpoint.kwargs = plain(entry("kwargs"), 0, "model options");
    if (checkpoint.kwargs.kind != PickleValue::Kind::Dict)
        refuse("The model file's model options are not a dictionary.");
    (void)plain(entry("training_args"), 0, "training settings");

    const Object& state = arena[entry("state")];
    if (state.type != Type::Dict)
        refuse("The model file's weights are not a dictionary.");
    // Each rebuilt tensor is moved into the state once; a second name for the same
    // tensor gets a copy, counted against the same bound as the rest.
    std::vector<const DemucsTensor*> placed(tensors.size(), nullptr);
    for (const auto& [name, item] : state.entries) {
        const Object& tensor = arena[item];
        if (tensor.type != Type::Tensor) {
            if (name == "__quantized")
                refuse("The model file holds a quantized model, which this separator cannot run.");
            refuse("The model file's weight \u201c" + name.substr(0, 100) + "\u201d is not a tensor.");
        }
        const size_t at = size_t(tensor.integer);
        DemucsTensor& slot = checkpoint.state[name];
        if (!placed[at]) {
            slot = std::move(tensors[at]);
        } else {
            totalValues += int64_t(placed[at]->values.size());
            if (totalValues > maxTotalValues)
                refuse("The model file's tensors are too large.");
            slot = *placed[at];
        }
        placed[at] = &slot;
    }
    return checkpoint;
}

DemucsCheckpoint Unpickler::run()
{
    if (data.size() > maxPickleBytes)
        refuse("The model file's description is too large.");
    for (;;) {
        const uint8_t op = *take(1);
        switch (op) {
        case 0x80: // PROTO
            if (*take(1) > 5)
                refuse("The model file was written by a newer program than this separator can read.");
            break;
        case 0x95: // FRAME
            (void)take(8);
            break;
        case '.': { // STOP
            if (stack.size() != 1 || !marks.empty())
                refuse("The model file's data is damaged (it does not end cleanly).");
            return package(stack.back());
        }
        case '(': // MARK
            if (marks.size() >= maxMarks)
                refuse("The model file's data is nested too deeply.");
            marks.push_back(stack.size());
            break;
        case '0': // POP
            (void)pop();
            break;
        case '1': // POP_MARK
            (void)popToMark();
            break;
        case '2': // DUP
            push(top());
            break;
        case 'N':
            push(make(Type::None));
            break;
        case 0x88:
        case 0x89: {
            Object object;
            object.type = Type::Bool;
            object.boolean = op == 0x88;
            push(make(std::move(object)));
            break;
        }
        case 'J':
        case 'K':
        case 'M': {
            Object object;
            object.type = Type::Int;
            if (op == 'J')
                object.integer = int32_t(uint32_t(little(4)));
            else
                object.integer = int64_t(little(op == 'K' ? 1 : 2));
            push(make(std::move(object)));
            break;
        }
        case 0x8a:   // LONG1
        case 0x8b: { // LONG4
            const uint64_t count = op == 0x8a ? little(1) : little(4);
            if (count > 8)
                refuse("The model file holds a number too large for a model setting.");
            const uint64_t raw = count == 0 ? 0 : little(size_t(count));
            int64_t value = int64_t(raw);
            if (count > 0 && count < 8 && (raw >> (count * 8 - 1)) != 0)
                value = int64_t(raw | (~uint64_t(0) << (count * 8))); // sign-extend
            Object object;
            object.type = Type::Int;
            object.integer = value;
            push(make(std::move(object)));
            break;
        }
        case 'G': { // BINFLOAT, big-endian
            const uint8_t* bytes = take(8);
            uint64_t bits = 0;
            for (int i = 0; i < 8; ++i)
                bits = (bits << 8) | bytes[i];
            Object object;
            object.type = Type::Float;
            std::memcpy(&object.number, &bits, sizeof bits);
            push(make(std::move(object)));
            break;
        }
        case 'X':
        case 0x8c:
        case 0x8d: { // BINUNICODE, SHORT_BINUNICODE, BINUNICODE8
            const uint64_t count = little(op == 'X' ? 4 : op == 0x8c ? 1 : 8);
            if (count > data.size() - position)
                refuse("The model file ends in the middle of its data.");
            Object object;
            object.type = Type::String;
            object.text = text(size_t(count));
            push(make(std::move(object)));
            break;
        }
        case ')':
            tuple({});
            break;
        case 't':
            tuple(popToMark());
            break;
        case 0x85:
        case 0x86:
        case 0x87: {
            std::vector<size_t> items(size_t(op - 0x84));
            for (size_t i = items.size(); i-- > 0;)
                items[i] = pop();
            tuple(std::move(items));
            break;
        }
        case ']':
            push(make(Type::List));
            break;
        case 'l': {
            const std::vector<size_t> items = popToMark();
            Object object;
            object.type = Type::List;
            object.items = items;
            push(make(std::move(object)));
            break;
        }
        case 'a': {
            const size_t item = pop();
            append(top(), item);
            break;
        }
        case 'e': {
            const std::vector<size_t> items = popToMark();
            const size_t list = top();
            for (const size_t item : items)
                append(list, item);
            break;
        }
        case '}':
            push(make(Type::Dict));
            break;
        case 'd': {
            const std::vector<size_t> items = popToMark();
            if (items.size() % 2 != 0)
                refuse("The model file's data is damaged (a dictionary entry lacks its value).");
            const size_t dict = make(Type::Dict);
            for (size_t i = 0; i < items.size(); i += 2)
                setItem(dict, items[i], items[i + 1]);
            push(dict);
            break;
        }
        case 's': {
            const size_t value = pop();
            const size_t key = pop();
            setItem(top(), key, value);
            break;
        }
        case 'u': {
            const std::vector<size_t> items = popToMark();
            if (items.size() % 2 != 0)
                refuse("The model file's data is damaged (a dictionary entry lacks its value).");
            const size_t dict = top();
            for (size_t i = 0; i < items.size(); i += 2)
                setItem(dict, items[i], items[i + 1]);
            break;
        }
        case 'q':
        case 'r':
        case 0x94: { // BINPUT, LONG_BINPUT, MEMOIZE
            const uint64_t key = op == 'q' ? little(1) : op == 'r' ? little(4) : memo.size();
            if (memo.size() >= maxMemo && memo.find(key) == memo.end())
                refuse("The model file holds too many objects.");
            memo[key] = top();
            break;
        }
        case 'h':
        case 'j': {
            const uint64_t key = little(op == 'h' ? 1 : 4);
            const auto found = memo.find(key);
            if (found == memo.end())
                refuse("The model file's data is damaged (it refers to an object it never made).");
            push(found->second);
            break;
        }
        case 'c': { // GLOBAL
            const std::string module = line();
            const std::string name = line();
            global(module, name);
            break;
        }
        case 0x93: { // STACK_GLOBAL
            const size_t nameIndex = pop();
            const size_t moduleIndex = pop();
            if (arena[moduleIndex].type != Type::String || arena[nameIndex].type != Type::String)
                refuse("The model file's data is damaged (a name that is not text).");
            global(arena[moduleIndex].text, arena[nameIndex].text);
            break;
        }
        case 'R':
            reduce();
            break;
        case 'Q':
            persistentLoad();
            break;
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", op);
            refuse(std::string("The model file uses the pickle instruction ") + hex +
                   ", which a model file may not use; it was not loaded.");
        }
        }
    }
}

} // namespace

DemucsCheckpoint decodeDemucsPackage(std::string_view pickle,
                                     const std::function<std::string_view(const std::string& key)>& storage)
{
    return Unpickler(pickle, storage).run();
}
