/*
 * Collects parameters from arguments, JSON and YAML and hands them out as typed values. Arguments
 * and JSON members pass through add into textValues, while YAML nodes stay in yamlValues; lookups
 * try the text first, so it shadows a YAML value of the same name. Both paths register the name's
 * digest, which lets callers holding only a digest find the name. Reads and deprecation warnings
 * record the name in consumedNames, and checkAllUsed rejects what is left, so it has to come after
 * the last read.
 */
#include "parameters/parameter_parser.hpp"

#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "util/string_utils.hpp"
#include "util/warning.hpp"

namespace {

const char* const kAllowDuplicatesName = "allowDuplicateParameters";

int toInt(const std::string& text) { return std::stoi(text, nullptr, 10); }

unsigned toUnsigned(const std::string& text) {
    const int value = std::stoi(text, nullptr, 10);
    // A negative count or size is a configuration error, not a huge number.
    if (value < 0) throw std::out_of_range("negative unsigned value");
    return static_cast<unsigned>(value);
}

// Empty text counts as true because parseArguments stores a bare `-name` with an empty value.
// Other spellings, such as "1" or "True", throw.
bool toBool(const std::string& text) {
    if (text.empty() || text == "true") return true;
    if (text == "false") return false;
    throw std::invalid_argument("not a boolean");
}

double toDouble(const std::string& text) { return std::stod(text); }
float toFloat(const std::string& text) { return std::stof(text); }
std::string toString(const std::string& text) { return text; }

// The first character that is not a space or tab decides: " -3" gives true, while "3-1" and empty
// or blank text give false.
bool startsNegative(const std::string& text) {
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        return c == '-';
    }
    return false;
}

}  // namespace

struct ParameterParser::Impl {
    YAML::Node yamlValues;
    // Filled by registerName for text and YAML names alike. Entries are not removed and rehashing
    // does not move them, so the pointers findByDigest returns stay valid while the parser lives.
    std::unordered_map<ParameterDigest, std::string, ParameterDigestHash> namesByDigest;
    std::map<std::string, std::string> textValues;
    std::set<std::string> consumedNames;
    bool allowDuplicates = false;

    void registerName(const std::string& name) { namesByDigest[hashParameterName(name)] = name; }

    // The YAML value node of a name, or an undefined node. Const access keeps
    // the lookup from inserting an entry.
    YAML::Node yamlNode(const std::string& name) const {
        // Until parseYaml stores its first entry this is a null node, not a map, and every name
        // counts as not given in YAML.
        if (!yamlValues.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
        const YAML::Node& values = yamlValues;
        return values[name];
    }

    template <class T>
    T getValue(const std::string& name, const std::string& typeWord,
               const std::function<T(const std::string&)>& convert) {
        auto text = textValues.find(name);
        if (text != textValues.end()) {
            // Marked before converting, so a name whose value is bad still counts as used if the
            // caller catches the error.
            consumedNames.insert(name);
            try {
                // The converters report bad text with std::invalid_argument or std::out_of_range,
                // both derived from std::logic_error, so one handler can add the key and the text
                // to the message.
                return convert(text->second);
            } catch (const std::logic_error&) {
                throw std::invalid_argument("invalid " + typeWord + " value for " + name + ": " +
                                            text->second);
            }
        }
        YAML::Node node = yamlNode(name);
        if (!node.IsDefined()) throw std::runtime_error("key " + name + " not found");
        consumedNames.insert(name);
        if constexpr (std::is_same_v<T, unsigned>) {
            // yaml-cpp's own conversion would wrap or fail without naming the key.
            if (node.IsScalar() && startsNegative(node.Scalar())) {
                throw std::invalid_argument("invalid " + typeWord + " value for " + name + ": " +
                                            node.Scalar());
            }
        }
        // A node that does not convert throws yaml-cpp's own exception here, unlike the text path,
        // which throws std::invalid_argument.
        return node.as<T>();
    }

    template <class T>
    std::vector<T> getList(const std::string& name, const std::string& typeWord,
                           const std::function<T(const std::string&)>& convert) {
        auto text = textValues.find(name);
        if (text != textValues.end()) {
            consumedNames.insert(name);
            std::vector<T> list;
            try {
                util::splitAndConvert<T>(text->second, list, ',', convert);
            } catch (const std::logic_error&) {
                throw std::invalid_argument("invalid " + typeWord + " value for std::vector<" +
                                            name + ">: " + text->second);
            }
            return list;
        }
        YAML::Node node = yamlNode(name);
        if (!node.IsDefined()) throw std::runtime_error("key " + name + " not found");
        consumedNames.insert(name);
        try {
            // Needs a YAML sequence: for `name: 5` the conversion throws, control falls out of the
            // empty handler, and the message below quotes the scalar `5`.
            return node.as<std::vector<T>>();
        } catch (...) {
        }
        throw std::invalid_argument("Failed to parse node `" + node.as<std::string>() +
                                    "` as vector. Are square brackets missing?");
    }
};

ParameterParser::ParameterParser() : impl(std::make_unique<Impl>()) {}
// Defaulted here because destroying the unique_ptr needs the complete Impl, which the header only
// declares.
ParameterParser::~ParameterParser() = default;

void ParameterParser::add(const std::string& name, const std::string& value) {
    // The switch itself is not stored, so it is not reported as unused, and it affects later calls
    // only: `-a=1 -allowDuplicateParameters -a=2` leaves a as 2, whereas `-a=1 -a=2
    // -allowDuplicateParameters` throws at the second a. With the value "false" it becomes an
    // ordinary entry that something must read.
    if (name == kAllowDuplicatesName && (value.empty() || value == "true")) {
        impl->allowDuplicates = true;
        return;
    }
    auto it = impl->textValues.find(name);
    if (it != impl->textValues.end()) {
        if (!impl->allowDuplicates) {
            throw std::invalid_argument("Got parameter `-" + name + "` multiple times.");
        }
        it->second = value;
    } else {
        impl->textValues.emplace(name, value);
    }
    impl->registerName(name);
}

// The generic get has no body, so a type T needs a specialisation like these to be usable; each
// one pairs a converter with the word its error messages use.
template <>
int ParameterParser::get<int>(const std::string& name) {
    return impl->getValue<int>(name, "integer", toInt);
}
template <>
unsigned ParameterParser::get<unsigned>(const std::string& name) {
    return impl->getValue<unsigned>(name, "unsigned", toUnsigned);
}
template <>
float ParameterParser::get<float>(const std::string& name) {
    return impl->getValue<float>(name, "float", toFloat);
}
template <>
double ParameterParser::get<double>(const std::string& name) {
    return impl->getValue<double>(name, "double", toDouble);
}
template <>
bool ParameterParser::get<bool>(const std::string& name) {
    return impl->getValue<bool>(name, "boolean", toBool);
}
template <>
std::string ParameterParser::get<std::string>(const std::string& name) {
    return impl->getValue<std::string>(name, "string", toString);
}
template <>
std::vector<int> ParameterParser::get<std::vector<int>>(const std::string& name) {
    return impl->getList<int>(name, "int", toInt);
}
template <>
std::vector<double> ParameterParser::get<std::vector<double>>(const std::string& name) {
    return impl->getList<double>(name, "double", toDouble);
}
template <>
std::vector<std::string> ParameterParser::get<std::vector<std::string>>(const std::string& name) {
    return impl->getList<std::string>(name, "string", toString);
}

// A YAML key with an empty value is a defined null node, so it counts as given.
bool ParameterParser::has(const std::string& name) const {
    if (impl->textValues.count(name)) return true;
    return impl->yamlNode(name).IsDefined();
}

const std::string* ParameterParser::findByDigest(const ParameterDigest& digest) const {
    auto it = impl->namesByDigest.find(digest);
    return it == impl->namesByDigest.end() ? nullptr : &it->second;
}

bool ParameterParser::hasDigest(const ParameterDigest& digest) const {
    const std::string* name = findByDigest(digest);
    return name != nullptr && has(*name);
}

void ParameterParser::parseArguments(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::size_t dashes = 0;
        while (dashes < argument.size() && argument[dashes] == '-') ++dashes;
        // At least one dash and something after it are required: `value` and `--` are both
        // refused, while `-a` and `--a` give the same name.
        if (dashes == 0 || dashes == argument.size()) {
            throw std::runtime_error("invalid parameter " + argument);
        }
        const std::string rest = argument.substr(dashes);
        // The first equals sign separates, so `--path=a=b` gives the name path and the value a=b.
        const std::size_t equals = rest.find('=');
        if (equals == std::string::npos) {
            add(rest, "");
        } else {
            add(rest.substr(0, equals), rest.substr(equals + 1));
        }
    }
}

void ParameterParser::parseJson(std::istream& stream) {
    nlohmann::json document;
    try {
        // Strict parse: text after the object is refused like any syntax error.
        document = nlohmann::json::parse(stream);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("Malformed JSON parameters: ") + e.what());
    }
    if (document.is_null() || (document.is_array() && document.empty())) return;
    if (!document.is_object()) {
        throw std::invalid_argument("Malformed JSON parameters: expected an object of strings");
    }
    // Check every member before adding any, so that a bad text applies nothing.
    for (const auto& member : document.items()) {
        if (!member.value().is_string()) {
            throw std::invalid_argument("Malformed JSON parameters: the value of `" + member.key() +
                                        "` is not a string");
        }
    }
    for (const auto& member : document.items()) {
        add(member.key(), member.value().get<std::string>());
    }
}

void ParameterParser::parseYaml(std::istream& stream) {
    YAML::Node document = YAML::Load(stream);
    // An empty document loads as a null node and adds nothing, without an error; a lone scalar is
    // treated the same way.
    if (!document.IsMap() && !document.IsSequence()) return;
    for (YAML::const_iterator it = document.begin(); it != document.end(); ++it) {
        const std::string name = it->first.as<std::string>();
        if (!impl->yamlValues.IsMap()) impl->yamlValues = YAML::Node(YAML::NodeType::Map);
        // A name already stored by an earlier stream takes the newer node; the duplicate check in
        // add does not apply to YAML.
        impl->yamlValues[name] = it->second;
        impl->registerName(name);
    }
}

void ParameterParser::warnDeprecated(const std::string& name, const std::string& message) {
    if (!has(name)) return;
    util::warn("the '%s' parameter is deprecated%s%s", name.c_str(), message.empty() ? "" : ": ",
               message.c_str());
    // Without this, a deprecated name that nothing reads would make checkAllUsed throw.
    impl->consumedNames.insert(name);
}

std::set<std::string> ParameterParser::unusedNames() const {
    // Being a set, it lists a name given both as text and in YAML once, and a single consumedNames
    // entry clears both.
    std::set<std::string> unused;
    for (const auto& entry : impl->textValues) {
        if (!impl->consumedNames.count(entry.first)) unused.insert(entry.first);
    }
    if (impl->yamlValues.IsMap()) {
        for (YAML::const_iterator it = impl->yamlValues.begin(); it != impl->yamlValues.end();
             ++it) {
            std::string name = it->first.as<std::string>();
            if (!impl->consumedNames.count(name)) unused.insert(name);
        }
    }
    return unused;
}

void ParameterParser::checkAllUsed() {
    const std::set<std::string> unused = unusedNames();
    if (unused.empty()) return;
    std::string message = "invalid parameter(s):";
    for (const std::string& name : unused) message += " " + name;
    throw std::runtime_error(message);
}
