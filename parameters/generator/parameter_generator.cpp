// Build-time generator of the parameter record, the applier's digest table and
// the built-in parameter sets.
//
//   tavirel_parameter_generator DEFINITIONS OUTPUT_DIR
//
// Reads the definitions table, checks it against the fixed shape of the record
// and of the set table, and writes into OUTPUT_DIR/parameters/:
//   parameter_record.hpp       odometry::Parameters and its three groups
//   parameter_field_table.cpp  the applier's field pass (digests only)
//   parameter_set_table.cpp    the built-in sets (digests only)
//   parameter_catalog.hpp      names, field visitors and set names for tools
//                              and tests (never compiled into the library)
// A definition that breaks the shape fails with a message naming the line or
// the rule, and nothing is written.

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "parameters/generator/generator_support.hpp"
#include "parameters/parameter_digest.hpp"

namespace {

using generator_support::digestLiteral;
using generator_support::isIdentifier;
using generator_support::isUpperCaseName;
using generator_support::parseLong;
using generator_support::split;
using generator_support::trim;
using generator_support::upperFirst;
using generator_support::writeIfChanged;

// ---------------------------------------------------------------------------
// Definitions model

enum class Type {
    Bool,
    Int,
    Uint,
    Float,
    Double,
    Enum,
    String,
    Doubles,
    Ints,
    Strings,
    Matrix4,
    Matrix3,
    Vector3,
    Lidars
};

struct TypeInfo {
    const char* word;
    Type type;
    const char* code;  // shape code
    const char* cpp;
};

const TypeInfo kTypes[] = {
    {"bool", Type::Bool, "b", "bool"},
    {"int", Type::Int, "i", "int"},
    {"uint", Type::Uint, "u", "unsigned"},
    {"float", Type::Float, "f", "float"},
    {"double", Type::Double, "d", "double"},
    {"enum", Type::Enum, "e", "int"},
    {"string", Type::String, "s", "std::string"},
    {"doubles", Type::Doubles, "Ld", "std::vector<double>"},
    {"ints", Type::Ints, "Li", "std::vector<int>"},
    {"strings", Type::Strings, "Ls", "std::vector<std::string>"},
    {"matrix4d", Type::Matrix4, "M4", "Eigen::Matrix4d"},
    {"matrix3d", Type::Matrix3, "M3", "Eigen::Matrix3d"},
    {"vector3d", Type::Vector3, "V3", "Eigen::Vector3d"},
    {"lidars", Type::Lidars, "LL", "LidarList"},
};

const TypeInfo& typeInfo(Type type) {
    for (const TypeInfo& info : kTypes) {
        if (info.type == type)
            return info;
    }
    std::abort();
}

struct Field {
    std::string group;
    int position = 0;
    Type type = Type::Bool;
    std::string name;
    std::string defaultText;          // as written (strings unquoted)
    std::vector<std::string> values;  // enum values, or list elements of the default
    int enumDefault = 0;
    std::string description;
    int line = 0;
};

struct Assignment {
    const Field* field = nullptr;
    std::string valueText;  // normalised: bool "true"/"false", enum index, number text
    int line = 0;
};

struct ParameterSet {
    std::string name;
    std::string sameAs;  // empty unless this is a second name of another set
    std::vector<Assignment> assignments;
    int line = 0;
};

struct Deprecated {
    std::string name;
    std::string group;
    int position = 0;
};

struct Definitions {
    std::map<std::string, std::vector<Field>> groups;  // general, odometry, tracker, slam
    std::vector<Deprecated> deprecated;
    std::vector<ParameterSet> sets;
};

const char* const kGroupOrder[] = {"odometry", "tracker", "slam"};

struct GroupInfo {
    const char* name;
    const char* structName;
};
const GroupInfo kGroupInfos[] = {
    {"odometry", "ParametersOdometry"},
    {"tracker", "ParametersTracker"},
    {"slam", "ParametersSlam"},
};

generator_support::Diagnostics gDiagnostics{"parameter_definitions.txt", 0};

void error(int line, const std::string& message) {
    gDiagnostics.error(line, message);
}

void shapeError(const std::string& message) {
    std::cerr << gDiagnostics.source << ": parameter shape violated: " << message << "\n";
    ++gDiagnostics.errors;
}

std::vector<std::string> splitWords(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

bool parseReal(const std::string& text, double& value) {
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == '\0' && std::isfinite(value);
}

// Checks a scalar text against a field type; returns the normalised text.
bool normaliseScalar(Type type, const Field& field, const std::string& text, std::string& out,
                     std::string& problem) {
    long integer = 0;
    double real = 0;
    switch (type) {
        case Type::Bool:
            if (text != "true" && text != "false") {
                problem = "a flag takes true or false";
                return false;
            }
            out = text;
            return true;
        case Type::Int:
            if (!parseLong(text, integer) || integer < -2147483648L || integer > 2147483647L) {
                problem = "not a 32-bit integer: " + text;
                return false;
            }
            out = std::to_string(integer);
            return true;
        case Type::Uint:
            if (!parseLong(text, integer) || integer < 0 || integer > 4294967295L) {
                problem = "not an unsigned 32-bit integer: " + text;
                return false;
            }
            out = std::to_string(integer);
            return true;
        case Type::Float:
        case Type::Double:
            if (!parseReal(text, real)) {
                problem = "not a finite number: " + text;
                return false;
            }
            out = text;
            return true;
        case Type::Enum:
            for (size_t i = 0; i < field.values.size(); ++i) {
                if (field.values[i] == text) {
                    out = std::to_string(i);
                    return true;
                }
            }
            problem = "not a value of " + field.name + ": " + text;
            return false;
        default:
            problem = "only flags, numbers and enumerations can be assigned by a set";
            return false;
    }
}

// ---------------------------------------------------------------------------
// Reading

void parseFieldLine(Definitions& defs, const std::string& group, const std::string& line,
                    int lineNumber) {
    Field field;
    field.group = group;
    field.line = lineNumber;
    std::string body = line;
    const size_t bar = line.find(" | ");
    if (bar == std::string::npos) {
        error(lineNumber, "a field line needs a description after \" | \"");
        return;
    }
    body = line.substr(0, bar);
    field.description = trim(line.substr(bar + 3));

    std::istringstream in(body);
    std::string position, typeWord;
    in >> position >> typeWord >> field.name;
    long pos = 0;
    if (!parseLong(position, pos) || pos < 1) {
        error(lineNumber, "bad position " + position);
        return;
    }
    field.position = static_cast<int>(pos);
    bool known = false;
    for (const TypeInfo& info : kTypes) {
        if (typeWord == info.word) {
            field.type = info.type;
            known = true;
        }
    }
    if (!known) {
        error(lineNumber, "unknown type " + typeWord);
        return;
    }
    if (!isIdentifier(field.name)) {
        error(lineNumber, "bad field name " + field.name);
        return;
    }
    std::string rest = trim(std::string(std::istreambuf_iterator<char>(in), {}));
    std::string defaultText;
    std::string valuesText;
    if (!rest.empty() && rest[0] == '"') {
        const size_t close = rest.find('"', 1);
        if (close == std::string::npos) {
            error(lineNumber, "unterminated string default");
            return;
        }
        defaultText = rest.substr(1, close - 1);
        valuesText = trim(rest.substr(close + 1));
        if (field.type != Type::String)
            error(lineNumber, "only string fields take a quoted default");
    } else {
        const std::vector<std::string> words = splitWords(rest);
        if (words.empty()) {
            error(lineNumber, "missing default");
            return;
        }
        defaultText = words[0];
        if (words.size() > 1)
            valuesText = words[1];
        if (words.size() > 2)
            error(lineNumber, "unexpected text after the default");
        if (field.type == Type::String)
            error(lineNumber, "a string default is double-quoted");
    }
    field.defaultText = defaultText;

    std::string normalised, problem;
    switch (field.type) {
        case Type::Enum: {
            if (valuesText.empty()) {
                error(lineNumber, "an enumeration lists its values");
                return;
            }
            field.values = split(valuesText, ',');
            std::set<std::string> seen;
            for (const std::string& value : field.values) {
                if (!isUpperCaseName(value))
                    error(lineNumber, "enumerated values are upper-case names: " + value);
                if (!seen.insert(value).second)
                    error(lineNumber, "repeated value " + value);
            }
            if (!normaliseScalar(Type::Enum, field, defaultText, normalised, problem)) {
                error(lineNumber, problem);
                return;
            }
            field.enumDefault = std::stoi(normalised);
            break;
        }
        case Type::Doubles:
        case Type::Ints:
        case Type::Strings:
        case Type::Lidars: {
            if (defaultText.size() < 2 || defaultText.front() != '{' || defaultText.back() != '}') {
                error(lineNumber, "a list default is written {a,b}");
                return;
            }
            const std::string inner = defaultText.substr(1, defaultText.size() - 2);
            if (!inner.empty())
                field.values = split(inner, ',');
            for (const std::string& element : field.values) {
                if (field.type == Type::Doubles &&
                    !normaliseScalar(Type::Double, field, element, normalised, problem))
                    error(lineNumber, problem);
                if (field.type == Type::Ints &&
                    !normaliseScalar(Type::Int, field, element, normalised, problem))
                    error(lineNumber, problem);
                if (field.type == Type::Lidars)
                    error(lineNumber, "the lidar list starts empty");
            }
            break;
        }
        case Type::Matrix4:
        case Type::Matrix3:
            if (defaultText != "identity")
                error(lineNumber, "a matrix default is identity");
            break;
        case Type::Vector3:
            if (defaultText != "zero")
                error(lineNumber, "a vector default is zero");
            break;
        case Type::String:
            if (defaultText.find('\\') != std::string::npos)
                error(lineNumber, "no backslashes in defaults");
            break;
        default:
            if (!normaliseScalar(field.type, field, defaultText, normalised, problem))
                error(lineNumber, problem);
            break;
    }
    if (field.type != Type::Enum && !valuesText.empty())
        error(lineNumber, "only enumerations list values");
    defs.groups[group].push_back(field);
}

const Field* findField(const Definitions& defs, const std::string& group, const std::string& name) {
    auto it = defs.groups.find(group);
    if (it == defs.groups.end())
        return nullptr;
    for (const Field& field : it->second) {
        if (field.name == name)
            return &field;
    }
    return nullptr;
}

const Field* fieldAt(const Definitions& defs, const std::string& group, int position) {
    auto it = defs.groups.find(group);
    if (it == defs.groups.end() || position < 1 || position > static_cast<int>(it->second.size()))
        return nullptr;
    return &it->second[position - 1];
}

bool readDefinitions(const std::string& path, Definitions& defs) {
    generator_support::TableLines lines(path);
    if (!lines.opened()) {
        std::cerr << path << ": cannot open\n";
        ++gDiagnostics.errors;
        return false;
    }
    std::string trimmed;
    std::string group;
    ParameterSet* currentSet = nullptr;
    struct Pending {
        size_t set;
        int line;
        std::string target;
        std::string value;
    };
    std::vector<Pending> pending;
    while (lines.next(trimmed)) {
        const int lineNumber = lines.number();
        const std::vector<std::string> words = splitWords(trimmed);
        if (currentSet != nullptr) {
            if (words[0] == "end" && words.size() == 1) {
                currentSet = nullptr;
                continue;
            }
            if (words.size() != 2) {
                error(lineNumber, "a set assignment is GROUP.FIELD VALUE");
                continue;
            }
            pending.push_back({defs.sets.size() - 1, lineNumber, words[0], words[1]});
            continue;
        }
        if (!group.empty()) {
            if (words[0] == "end" && words.size() == 1) {
                group.clear();
                continue;
            }
            parseFieldLine(defs, group, trimmed, lineNumber);
            continue;
        }
        if (words[0] == "group" && words.size() == 2) {
            group = words[1];
            if (group != "general" && group != "odometry" && group != "tracker" && group != "slam")
                error(lineNumber, "unknown group " + group);
            if (defs.groups.count(group))
                error(lineNumber, "group " + group + " given twice");
            defs.groups[group];
            continue;
        }
        if (words[0] == "deprecated" && words.size() == 5 && words[2] == "after") {
            long pos = 0;
            if (!parseLong(words[4], pos))
                error(lineNumber, "bad position " + words[4]);
            defs.deprecated.push_back({words[1], words[3], static_cast<int>(pos)});
            continue;
        }
        if (words[0] == "set" && (words.size() == 2 || (words.size() == 4 && words[2] == "same"))) {
            ParameterSet set;
            set.name = words[1];
            set.line = lineNumber;
            if (words.size() == 4) {
                set.sameAs = words[3];
                defs.sets.push_back(set);
            } else {
                defs.sets.push_back(set);
                currentSet = &defs.sets.back();
            }
            continue;
        }
        error(lineNumber, "unrecognised line: " + trimmed);
    }
    if (!group.empty())
        error(lines.number(), "group " + group + " is not closed with end");
    if (currentSet != nullptr)
        error(lines.number(), "set " + currentSet->name + " is not closed with end");

    for (const Pending& p : pending) {
        ParameterSet& set = defs.sets[p.set];
        const size_t dot = p.target.find('.');
        if (dot == std::string::npos) {
            error(p.line, "a set assigns GROUP.FIELD");
            continue;
        }
        const std::string groupName = p.target.substr(0, dot);
        const Field* field = findField(defs, groupName, p.target.substr(dot + 1));
        if (field == nullptr || groupName == "general") {
            error(p.line, "no parameter " + p.target);
            continue;
        }
        Assignment assignment;
        assignment.field = field;
        assignment.line = p.line;
        std::string problem;
        if (!normaliseScalar(field->type, *field, p.value, assignment.valueText, problem)) {
            error(p.line, p.target + ": " + problem);
            continue;
        }
        for (const Assignment& earlier : set.assignments) {
            if (earlier.field == field)
                error(p.line, "set " + set.name + " assigns " + p.target + " twice");
        }
        set.assignments.push_back(assignment);
    }
    for (ParameterSet& set : defs.sets) {
        if (set.sameAs.empty())
            continue;
        const ParameterSet* original = nullptr;
        for (const ParameterSet& other : defs.sets) {
            if (other.name == set.sameAs && other.sameAs.empty())
                original = &other;
        }
        if (original == nullptr) {
            error(set.line, "set " + set.name + ": no set " + set.sameAs);
            continue;
        }
        set.assignments = original->assignments;
    }
    return gDiagnostics.errors == 0;
}

// ---------------------------------------------------------------------------
// Shape of the record

const char* const kGeneralShape =
    "1 i verbosity, 2 M4 imuToOutput, 3 M3 imuToMagnetometer, 4 V3 imuToGnss, "
    "5 V3 imuToForward, 6 LL lidars, 7 s calibrationJson";

const char* const kOdometryRuns =
    "1-2 Ls, 3 b, 4-6 i, 7-8 b, 9 d, 10 i, 11-13 d, 14 b, 15 e, 16-18 b, 19 f, 20-22 d, 23 u, "
    "24-25 d, 26 e, 27 d, "
    "28 b, 29 u, 30 i, 31-35 u, 36 b, 37 f, 38-41 i, 42-43 b, 44 i, 45 d, 46 b, 47 d, 48 b, 49-52 "
    "d, 53 b, 54-57 d, "
    "58-59 b, 60 d, 61-63 f, 64 b, 65 Ld, 66 f, 67-71 d, 72-74 b, 75-77 d, 78-79 b, 80-81 u, 82-84 "
    "d, 85-90 Ld, "
    "91-110 d, 111-112 b, 113 f, 114-115 d, 116 b, 117 d, 118 i, 119-120 b, 121 i, 122-123 d, "
    "124-125 b, 126 d, "
    "127-138 f, 139-145 b, 146 d, 147 u, 148-149 d, 150-155 b, 156-158 d, 159 b, 160 i, 161 u, 162 "
    "Ld, 163 d, "
    "164-169 b, 170 d, 171-172 f, 173-174 b, 175 f, 176 b, 177 d, 178 s, 179-183 b, 184 d, 185-189 "
    "b, 190-194 d, "
    "195 b, 196-198 d, 199 i, 200-201 u, 202 e, 203 d, 204 u, 205 d, 206 f, 207 s, 208-210 b, "
    "211-212 f, 213 b, "
    "214 e, 215 b, 216-218 i, 219 d, 220-221 s, 222-223 u, 224 d, 225-226 e, 227 u, 228 d, 229 i, "
    "230 d, 231 u, "
    "232 b, 233 s, 234 b, 235 u, 236-237 b, 238 f, 239 i, 240 b, 241 d, 242 s, 243 f, 244 u, "
    "245-247 b, 248-249 u, "
    "250-254 b, 255 s, 256 d, 257 i, 258-264 b, 265-268 s, 269 b, 270 i, 271 d, 272 f, 273-276 b, "
    "277-278 u, "
    "279-280 f, 281-282 u, 283 f, 284-287 u";
const char* const kTrackerRuns =
    "1 d, 2-3 f, 4-7 b, 8 d, 9-11 b, 12-13 f, 14 e, 15-16 f, 17 d, 18-19 i, 20 b, 21 f, 22 i, 23 "
    "b, 24 i, 25 f, "
    "26 i, 27-32 d, 33 b, 34-35 d, 36-37 i, 38-39 b, 40-41 d, 42-43 i, 44-45 b, 46-47 d, 48-49 i, "
    "50 b, 51 i, 52 d, "
    "53 b, 54 s, 55 Ld, 56 s, 57 e, 58-59 i, 60-62 f, 63-65 i, 66 b, 67-69 f, 70 i, 71-72 d, 73 i, "
    "74 d, 75 b, "
    "76 f, 77-78 i, 79 d, 80-82 i, 83-84 d, 85 b, 86 f, 87-88 b, 89 f, 90 b, 91 d, 92 b, 93 f, 94 "
    "i, 95-96 f, "
    "97-102 b, 103 i, 104 f, 105 b, 106 u, 107-108 f, 109 b, 110-113 d, 114-115 i, 116-118 f, 119 "
    "i, 120 f, "
    "121-123 b, 124-125 e, 126-129 b, 130 s, 131-133 b, 134 d, 135 i, 136 b, 137-138 Li, 139 b, "
    "140 f";
const char* const kSlamRuns =
    "1-2 b, 3-7 u, 8 b, 9-10 u, 11-14 b, 15-17 f, 18-19 u, 20 b, 21-23 u, 24-27 f, 28-31 b, 32-33 "
    "f, 34 u, 35 s, "
    "36-37 b, 38 u, 39-40 b, 41-43 i, 44 e, 45-47 f, 48-54 b, 55 Li, 56 f, 57 e, 58 u, 59 s, 60 u, "
    "61 d, 62 u, "
    "63 d, 64 u, 65 d, 66 e, 67 b, 68 u, 69 b, 70 f, 71 u, 72 b, 73 f, 74 b, 75-82 f, 83 b, 84-89 "
    "u, 90 b, 91 u, "
    "92 b, 93 i, 94 b, 95-97 f, 98-99 b, 100-102 f, 103-104 b, 105-106 f, 107 b, 108 d, 109 b, 110 "
    "f, 111 b, "
    "112-114 f, 115 d, 116-117 b, 118-121 u, 122-123 b, 124-131 u, 132 f, 133 b, 134-135 f, "
    "136-138 u, 139 f, "
    "140 b, 141-145 f, 146 u, 147 e, 148 b, 149 e, 150 u, 151-154 f, 155-157 b, 158-159 u, 160-161 "
    "b, 162 s, "
    "163 d, 164 i, 165 f, 166 s, 167-168 b, 169 u, 170-171 f, 172-173 b, 174-177 f, 178 i, 179-180 "
    "f, 181-182 b, "
    "183 i, 184 f, 185-186 b, 187-188 f, 189 i, 190 b, 191-192 f, 193 i, 194 b, 195-197 f, 198-199 "
    "i, 200-202 b, "
    "203 u, 204-206 f, 207-208 s, 209 b, 210 s, 211-213 b, 214 e";

// Fields whose name, type and default are fixed: "group position type name default".
const char* const kNamedFields[] = {
    "odometry 38 i cameraTrailLength 20",
    "odometry 64 b headingFromVelocity false",
    "odometry 65 Ld initPoseAcceleration {0.0}",
    "odometry 91 d magneticDeclinationDegrees 0.0",
    "odometry 119 b blockingReplay false",
    "odometry 120 b vioThread true",
    "odometry 242 s pauseData ",
    "odometry 253 b pollVioOutputs false",
    "odometry 281 u aeStride 5",
    "odometry 283 f aeDampingFactor 1.0",
    "tracker 87 b useStereo true",
    "slam 5 u delayFrames 8",
    "slam 7 u waitForResultsFrames 4",
    "slam 39 b fixedMap false",
    "slam 98 b useVioAbsolutePrior true",
    "slam 103 b useAbsolutePosePrior false",
    "slam 157 b useLandmarks false",
    "slam 165 f aprilTagSize -1.0",
    "slam 168 b icpEnabled false",
    "slam 176 f icpMaxCorrespondenceAngle 0.78",
    "slam 182 b pointCloudNormalsEnabled false",
    "slam 208 s mapLoadPath ",
};

// Fixed defaults of unnamed fields: "group position default".
const char* const kFixedDefaults[] = {
    "odometry 178 externalPose",
    "odometry 207 ",
    "odometry 220 ",
    "odometry 221 ",
    "odometry 233 default_features",
    "odometry 255 ",
    "odometry 265 libx264 -crf 15 -preset veryfast",
    "odometry 266 ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 -slicecrc 1 -threads 2",
    "odometry 267 ",
    "odometry 268 mkv",
    "tracker 54 ",
    "tracker 130 ",
    "tracker 56 FAST",
    "slam 35 ",
    "slam 59 ",
    "slam 207 ",
    "slam 210 ",
    "slam 162 ",
    "slam 166 tagStandard41h12",
    "odometry 1 {none}",
    "odometry 2 {none}",
    "odometry 85 {0.0}",
    "odometry 86 {0.0}",
    "odometry 87 {0.0}",
    "odometry 88 {0.0}",
    "odometry 89 {0.0}",
    "odometry 90 {0.0}",
    "odometry 162 {0.0}",
    "tracker 55 {0.0}",
    "tracker 137 {-1}",
    "tracker 138 {-1}",
    "slam 55 {0}",
    "tracker 20 false",
    "tracker 124 0",
    "tracker 125 0",
    "tracker 126 false",
    "slam 8 false",
    "slam 1 false",
    "odometry 246 false",
    "odometry 247 false",
    "odometry 277 127",
    "odometry 11 -1",
    "odometry 110 -1",
    "odometry 256 -1",
    "odometry 160 -1",
    "odometry 216 -1",
    "odometry 217 -1",
    "tracker 15 -1",
    "tracker 17 -1",
    "tracker 18 -1",
    "tracker 19 -1",
    "slam 27 -1",
    "slam 153 -1",
    "slam 154 -1",
    "slam 165 -1",
    "slam 164 -1",
    "odometry 75 -3.8",
};

// Enumerated fields: "group position values default".
const char* const kEnums[] = {
    "odometry 15 3 1",  "odometry 26 3 0",  "odometry 202 3 1", "odometry 214 3 0",
    "odometry 225 9 8", "odometry 226 4 3", "tracker 14 5 0",   "tracker 57 3 0",
    "tracker 124 4 0",  "tracker 125 4 0",  "slam 44 7 2",      "slam 57 3 0",
    "slam 66 4 1",      "slam 147 9 0",     "slam 149 2 0",     "slam 214 3 0",
};

struct GroupStatistics {
    const char* group;
    int trueFlags;
    int zeroDoubles, zeroFloats, zeroInts, zeroUints;
};
const GroupStatistics kStatistics[] = {
    {"odometry", 36, 12, 4, 6, 2},
    {"tracker", 14, 2, 2, 3, 0},
    {"slam", 20, 0, 1, 0, 3},
};

const char* const kDeprecatedShape[] = {
    "sampleSyncAbsolutePoseBufferSize odometry 35",
    "processingQueueSize odometry 118",
    "gnssOrigin odometry 158",
    "vpsRansacEnabled odometry 201",
    "visualStationarityMovementThreshold tracker 1",
    "visualStationarityFrameCountThreshold tracker 3",
    "gfttMinResponse tracker 74",
    "useNextGenVio slam 36",
    "useNextGen slam 67",
    "useAbsolutePositionPrior slam 109",
    "absolutePositionPriorUncertaintyFactor slam 109",
    "absolutePositionPriorForce2d slam 109",
    "absolutePosePriorUncertaintyFactor slam 109",
    "loopClosureTargetMaxDistanceMultiplier slam 133",
    "loopClosureTargetAssumedDistance slam 133",
};

std::vector<std::string> expandRuns(const std::string& runs) {
    std::vector<std::string> codes;
    for (const std::string& part : split(runs, ',')) {
        const std::vector<std::string> words = splitWords(part);
        const size_t dash = words[0].find('-');
        const int lo = std::stoi(words[0].substr(0, dash));
        const int hi = dash == std::string::npos ? lo : std::stoi(words[0].substr(dash + 1));
        for (int p = lo; p <= hi; ++p) {
            if (static_cast<int>(codes.size()) != p - 1)
                std::abort();
            codes.push_back(words[1]);
        }
    }
    return codes;
}

double numericDefault(const Field& field) {
    if (field.type == Type::Bool)
        return field.defaultText == "true" ? 1 : 0;
    if (field.type == Type::Enum)
        return field.enumDefault;
    return std::strtod(field.defaultText.c_str(), nullptr);
}

bool isNumeric(Type type) {
    return type == Type::Int || type == Type::Uint || type == Type::Float || type == Type::Double;
}

void checkRecordShape(const Definitions& defs) {
    // General members.
    {
        const std::vector<std::string> expected = split(kGeneralShape, ',');
        auto it = defs.groups.find("general");
        const size_t count = it == defs.groups.end() ? 0 : it->second.size();
        if (count != expected.size())
            shapeError("the record has 7 general members, found " + std::to_string(count));
        for (size_t i = 0; i < expected.size() && i < count; ++i) {
            const std::vector<std::string> words = splitWords(expected[i]);
            const Field& field = it->second[i];
            if (field.position != static_cast<int>(i + 1) ||
                typeInfo(field.type).code != words[1] || field.name != words[2]) {
                shapeError("general member " + words[0] + " must be " + words[1] + " " + words[2] +
                           ", found " + field.name);
            }
        }
        if (it != defs.groups.end() && count >= 1 && it->second[0].defaultText != "1")
            shapeError("verbosity defaults to 1");
    }
    // Groups: runs of types, positions, counts.
    const std::pair<const char*, const char*> runs[] = {
        {"odometry", kOdometryRuns}, {"tracker", kTrackerRuns}, {"slam", kSlamRuns}};
    std::set<std::string> allNames;
    for (const auto& [group, spec] : runs) {
        const std::vector<std::string> codes = expandRuns(spec);
        auto it = defs.groups.find(group);
        if (it == defs.groups.end()) {
            shapeError(std::string("group ") + group + " is missing");
            continue;
        }
        const std::vector<Field>& fields = it->second;
        if (fields.size() != codes.size())
            shapeError(std::string("group ") + group + " has " + std::to_string(codes.size()) +
                       " fields, found " + std::to_string(fields.size()));
        for (size_t i = 0; i < fields.size(); ++i) {
            const Field& field = fields[i];
            if (field.position != static_cast<int>(i + 1)) {
                error(field.line, std::string(group) +
                                      " positions must count 1, 2, ... in order; expected " +
                                      std::to_string(i + 1));
            }
            if (i < codes.size() && typeInfo(field.type).code != codes[i]) {
                shapeError(std::string(group) + " field " + std::to_string(i + 1) + " (" +
                           field.name + ") must have type code " + codes[i] + ", found " +
                           typeInfo(field.type).code);
            }
        }
        for (const Field& field : fields) {
            if (isNumeric(field.type)) {
                const double value = numericDefault(field);
                if (value > 0 && (value < 1e-9 || value > 1e6))
                    shapeError(std::string(group) + " " + field.name +
                               ": positive defaults lie within 1e-9 to 1e6");
            }
        }
    }
    for (const auto& [group, fields] : defs.groups) {
        for (const Field& field : fields) {
            if (!allNames.insert(field.name).second)
                error(field.line, "field name " + field.name + " is used twice");
        }
    }
    for (const char* reserved :
         {"parameterSets", "extendParameterSets", "allowDuplicateParameters"}) {
        if (allNames.count(reserved))
            shapeError(std::string(reserved) + " is a reserved key");
    }
    for (const char* text : kNamedFields) {
        const std::vector<std::string> words = splitWords(text);
        const Field* field = fieldAt(defs, words[0], std::stoi(words[1]));
        const std::string expectedDefault = words.size() > 4 ? words[4] : "";
        if (field == nullptr || field->name != words[3] || typeInfo(field->type).code != words[2]) {
            shapeError(words[0] + " field " + words[1] + " must be " + words[3]);
            continue;
        }
        if (isNumeric(field->type)
                ? numericDefault(*field) != std::strtod(expectedDefault.c_str(), nullptr)
                : field->defaultText != expectedDefault) {
            shapeError(words[0] + "." + words[3] + " must default to " + expectedDefault);
        }
    }
    for (const char* text : kFixedDefaults) {
        const std::string entry = text;
        const size_t first = entry.find(' ');
        const size_t second = entry.find(' ', first + 1);
        const std::string group = entry.substr(0, first);
        const int position = std::stoi(entry.substr(first + 1, second - first - 1));
        const std::string expected = entry.substr(second + 1);
        const Field* field = fieldAt(defs, group, position);
        if (field == nullptr)
            continue;
        const bool same = isNumeric(field->type) || field->type == Type::Enum
                              ? numericDefault(*field) == std::strtod(expected.c_str(), nullptr)
                              : field->defaultText == expected;
        if (!same)
            shapeError(group + " field " + std::to_string(position) + " must default to " +
                       expected);
    }
    for (const char* text : kEnums) {
        const std::vector<std::string> words = splitWords(text);
        const Field* field = fieldAt(defs, words[0], std::stoi(words[1]));
        if (field == nullptr || field->type != Type::Enum)
            continue;
        if (static_cast<int>(field->values.size()) != std::stoi(words[2]) ||
            field->enumDefault != std::stoi(words[3]))
            shapeError(words[0] + "." + field->name + " has " + words[2] +
                       " values and defaults to value " + words[3]);
    }
    for (const GroupStatistics& stats : kStatistics) {
        auto it = defs.groups.find(stats.group);
        if (it == defs.groups.end())
            continue;
        int trueFlags = 0, zeroD = 0, zeroF = 0, zeroI = 0, zeroU = 0;
        for (const Field& field : it->second) {
            if (field.type == Type::Bool && field.defaultText == "true")
                ++trueFlags;
            if (!isNumeric(field.type) || numericDefault(field) != 0)
                continue;
            if (field.type == Type::Double)
                ++zeroD;
            if (field.type == Type::Float)
                ++zeroF;
            if (field.type == Type::Int)
                ++zeroI;
            if (field.type == Type::Uint)
                ++zeroU;
        }
        auto expect = [&](const char* what, int found, int expected) {
            if (found != expected)
                shapeError(std::string(stats.group) + ": " + std::to_string(expected) + " " + what +
                           ", found " + std::to_string(found));
        };
        expect("flags default to true", trueFlags, stats.trueFlags);
        expect("doubles default to zero", zeroD, stats.zeroDoubles);
        expect("floats default to zero", zeroF, stats.zeroFloats);
        expect("signed integers default to zero", zeroI, stats.zeroInts);
        expect("unsigned integers default to zero", zeroU, stats.zeroUints);
    }
    // Negative defaults only where fixed.
    std::set<std::string> negatives;
    for (const char* text : kFixedDefaults) {
        const std::vector<std::string> words = splitWords(text);
        if (words.size() == 3 && !words[2].empty() && words[2][0] == '-')
            negatives.insert(words[0] + " " + words[1]);
    }
    for (const char* group : kGroupOrder) {
        auto it = defs.groups.find(group);
        if (it == defs.groups.end())
            continue;
        for (const Field& field : it->second) {
            if (isNumeric(field.type) && numericDefault(field) < 0 &&
                !negatives.count(std::string(group) + " " + std::to_string(field.position)))
                shapeError(std::string(group) + "." + field.name +
                           " may not default to a negative value");
        }
    }
    // Deprecated names and their places.
    if (defs.deprecated.size() != sizeof(kDeprecatedShape) / sizeof(kDeprecatedShape[0]))
        shapeError("there are 15 deprecated names");
    for (size_t i = 0; i < defs.deprecated.size(); ++i) {
        const Deprecated& d = defs.deprecated[i];
        const std::string text = d.name + " " + d.group + " " + std::to_string(d.position);
        if (i >= 15 || text != kDeprecatedShape[i])
            shapeError("deprecated entry " + std::to_string(i + 1) + " must be " +
                       std::string(i < 15 ? kDeprecatedShape[i] : "absent"));
        if (allNames.count(d.name))
            shapeError("deprecated name " + d.name + " is also a field");
    }
}

// ---------------------------------------------------------------------------
// Shape of the set table

std::string fieldKey(const Field* field) {
    return field->group + " " + std::to_string(field->position);
}

bool restatesDefault(const Assignment& a) {
    const Field& f = *a.field;
    if (f.type == Type::Bool)
        return a.valueText == f.defaultText;
    if (f.type == Type::Enum)
        return std::stoi(a.valueText) == f.enumDefault;
    if (f.type == Type::Float)
        return std::strtof(a.valueText.c_str(), nullptr) ==
               std::strtof(f.defaultText.c_str(), nullptr);
    return std::strtod(a.valueText.c_str(), nullptr) == std::strtod(f.defaultText.c_str(), nullptr);
}

// Value of a field after applying one set alone over the defaults.
double valueAfter(const ParameterSet& set, const Definitions& defs, const std::string& group,
                  const std::string& name) {
    const Field* field = findField(defs, group, name);
    double value = numericDefault(*field);
    for (const Assignment& a : set.assignments) {
        if (a.field != field)
            continue;
        value = field->type == Type::Bool ? (a.valueText == "true" ? 1 : 0)
                                          : std::strtod(a.valueText.c_str(), nullptr);
    }
    return value;
}

bool contains(const ParameterSet& outer, const ParameterSet& inner) {
    for (const Assignment& a : inner.assignments) {
        bool found = false;
        for (const Assignment& b : outer.assignments) {
            if (a.field == b.field && a.valueText == b.valueText)
                found = true;
        }
        if (!found)
            return false;
    }
    return true;
}

void checkSetShape(const Definitions& defs) {
    const std::vector<ParameterSet>& sets = defs.sets;
    if (sets.size() != 49) {
        shapeError("there are 49 built-in sets, found " + std::to_string(sets.size()));
        return;
    }
    std::set<std::string> names;
    for (const ParameterSet& set : sets) {
        if (set.name == "none")
            error(set.line, "\"none\" is not a set of its own");
        if (!names.insert(set.name).second)
            error(set.line, "set " + set.name + " is given twice");
        if (set.assignments.empty())
            error(set.line, "set " + set.name + " is empty");
    }
    for (const char* required : {"wrapper-base", "oak-d", "live", "fast-vio", "relocalization",
                                 "april-tags", "low-latency"}) {
        if (!names.count(required))
            shapeError(std::string("the set ") + required + " is missing");
    }
    // Entry numbers below count from 1 in table order.
    auto entry = [&](int number) -> const ParameterSet& { return sets[number - 1]; };

    std::map<int, int> histogram;
    std::map<std::string, int> assignmentsByType, assignmentsByGroup;
    std::map<std::string, std::set<std::string>> fieldsByType, fieldsByGroup;
    std::set<std::string> distinct;
    std::map<std::string, int> touches;
    int total = 0, changing = 0;
    for (const ParameterSet& set : sets) {
        ++histogram[static_cast<int>(set.assignments.size())];
        std::set<std::string> groups;
        for (const Assignment& a : set.assignments) {
            const std::string code = typeInfo(a.field->type).code;
            ++assignmentsByType[code];
            fieldsByType[code].insert(fieldKey(a.field));
            ++assignmentsByGroup[a.field->group];
            fieldsByGroup[a.field->group].insert(fieldKey(a.field));
            distinct.insert(fieldKey(a.field));
            groups.insert(a.field->group);
            ++total;
            if (!restatesDefault(a))
                ++changing;
        }
        std::string pattern;
        for (const char* g : kGroupOrder) {
            if (groups.count(g))
                pattern += pattern.empty() ? g : std::string("+") + g;
        }
        ++touches[pattern];
    }
    const std::map<int, int> expectedHistogram = {
        {1, 3},  {2, 4},  {3, 8},  {4, 7},  {5, 4},  {6, 3},  {8, 6},  {9, 2}, {10, 2},
        {11, 2}, {12, 1}, {13, 1}, {16, 1}, {20, 1}, {26, 1}, {32, 2}, {33, 1}};
    if (histogram != expectedHistogram) {
        std::string found;
        for (const auto& [size, count] : histogram)
            found += " " + std::to_string(size) + ":" + std::to_string(count);
        shapeError(
            "set sizes (size:count) must be 1:3 2:4 3:8 4:7 5:4 6:3 8:6 9:2 10:2 11:2 12:1 13:1 "
            "16:1 20:1 26:1 "
            "32:2 33:1, found" +
            found);
    }
    auto expectCount = [&](const std::string& what, int found, int expected) {
        if (found != expected)
            shapeError(what + ": expected " + std::to_string(expected) + ", found " +
                       std::to_string(found));
    };
    expectCount("assignments", total, 393);
    expectCount("distinct assigned fields", static_cast<int>(distinct.size()), 169);
    expectCount("assignments that change a default", changing, 347);
    const std::tuple<const char*, int, int> byType[] = {
        {"b", 132, 70}, {"u", 84, 25}, {"i", 61, 20}, {"f", 59, 28}, {"d", 55, 24}, {"e", 2, 2}};
    for (const auto& [code, count, fields] : byType) {
        expectCount(std::string("assignments of type ") + code, assignmentsByType[code], count);
        expectCount(std::string("distinct fields of type ") + code,
                    static_cast<int>(fieldsByType[code].size()), fields);
    }
    const std::tuple<const char*, int, int> byGroup[] = {
        {"odometry", 173, 73}, {"tracker", 45, 28}, {"slam", 175, 68}};
    for (const auto& [group, count, fields] : byGroup) {
        expectCount(std::string("assignments to group ") + group, assignmentsByGroup[group], count);
        expectCount(std::string("distinct fields of group ") + group,
                    static_cast<int>(fieldsByGroup[group].size()), fields);
    }
    const std::pair<const char*, int> patterns[] = {{"slam", 6},
                                                    {"odometry", 5},
                                                    {"tracker", 4},
                                                    {"odometry+slam", 17},
                                                    {"odometry+tracker", 8},
                                                    {"tracker+slam", 5},
                                                    {"odometry+tracker+slam", 4}};
    for (const auto& [pattern, count] : patterns)
        expectCount(std::string("sets touching ") + pattern, touches[pattern], count);

    for (int i = 2; i <= 6; ++i) {
        const ParameterSet& a = entry(i);
        const ParameterSet& b = entry(i + 26);
        bool same = a.assignments.size() == b.assignments.size();
        for (size_t k = 0; same && k < a.assignments.size(); ++k)
            same = a.assignments[k].field == b.assignments[k].field &&
                   a.assignments[k].valueText == b.assignments[k].valueText;
        if (!same)
            shapeError("sets " + std::to_string(i) + " (" + a.name + ") and " +
                       std::to_string(i + 26) + " (" + b.name + ") must be two names of one set");
    }
    for (const auto& [inner, outer] : std::vector<std::pair<int, int>>{
             {48, 2}, {48, 28}, {22, 39}, {22, 41}, {22, 44}, {40, 39}, {40, 41}, {41, 39}}) {
        if (!contains(entry(outer), entry(inner)))
            shapeError("set " + std::to_string(outer) + " (" + entry(outer).name +
                       ") repeats all of set " + std::to_string(inner) + " (" + entry(inner).name +
                       ")");
    }
    if (entry(48).assignments.size() != 2)
        shapeError("set 48 switches two flags on");
    for (const Assignment& a : entry(48).assignments) {
        if (a.field->type != Type::Bool || a.valueText != "true" || restatesDefault(a))
            shapeError("set 48 switches two flags on");
    }
    if (entry(22).assignments.size() != 4)
        shapeError("set 22 has four assignments");
    for (int number : {11, 23, 38}) {
        const ParameterSet& set = entry(number);
        if (set.assignments.size() != 1 || set.assignments[0].field->type != Type::Bool ||
            set.assignments[0].valueText != "true" || restatesDefault(set.assignments[0]))
            shapeError("set " + std::to_string(number) + " (" + set.name +
                       ") switches one flag on");
    }
    const std::set<int> flagsOnly = {9, 11, 20, 23, 27, 38, 42, 48};
    for (int number = 1; number <= 49; ++number) {
        bool onlyFlags = true;
        for (const Assignment& a : entry(number).assignments)
            onlyFlags = onlyFlags && a.field->type == Type::Bool;
        if (onlyFlags != (flagsOnly.count(number) > 0))
            shapeError("set " + std::to_string(number) + " (" + entry(number).name + ") " +
                       (onlyFlags ? "must assign more than flags" : "must assign flags only"));
    }
    // Entry 36.
    {
        std::map<std::string, int> composition;
        for (const Assignment& a : entry(36).assignments)
            ++composition[a.field->group + " " + typeInfo(a.field->type).code];
        const std::map<std::string, int> expected = {
            {"slam b", 7},     {"slam u", 12},    {"slam f", 7},   {"odometry b", 2},
            {"odometry i", 3}, {"odometry d", 1}, {"tracker b", 1}};
        if (composition != expected)
            shapeError(
                "set 36 assigns 7 flags, 12 unsigned and 7 floats of SLAM, 2 flags, "
                "3 signed and 1 double of odometry and 1 tracker flag");
    }
    // Rows of named fields: exactly these entries assign them, with these values.
    const std::tuple<const char*, const char*, std::map<int, std::string>> rows[] = {
        {"odometry",
         "cameraTrailLength",
         {{2, "8"}, {18, "8"}, {28, "8"}, {25, "6"}, {49, "12"}, {36, "20"}}},
        {"odometry", "vioThread", {{34, "false"}}},
        {"odometry", "pollVioOutputs", {{49, "true"}, {7, "false"}}},
        {"tracker", "useStereo", {{10, "false"}, {19, "true"}}},
        {"slam",
         "useSlam",
         {{2, "true"},
          {9, "true"},
          {20, "true"},
          {28, "true"},
          {36, "true"},
          {47, "true"},
          {6, "false"},
          {32, "false"}}},
        // Sets 2 and 28 hold delayFrames at 2 so that they pass the SLAM frame-count check on their
        // own.
        {"slam",
         "delayFrames",
         {{2, "2"}, {28, "2"}, {3, "0"}, {25, "0"}, {29, "0"}, {49, "2"}, {36, "8"}}},
        {"slam", "waitForResultsFrames", {}},
        {"slam", "fixedMap", {{47, "true"}}},
        {"slam", "useVioAbsolutePrior", {{9, "false"}}},
        {"slam", "useLandmarks", {{9, "true"}}},
        {"slam", "icpEnabled", {{20, "true"}}},
        // Named fields that no set assigns.
        {"odometry", "headingFromVelocity", {}},
        {"odometry", "magneticDeclinationDegrees", {}},
        {"odometry", "blockingReplay", {}},
        {"odometry", "aeStride", {}},
        {"odometry", "aeDampingFactor", {}},
        {"slam", "useAbsolutePosePrior", {}},
        {"slam", "aprilTagSize", {}},
        {"slam", "icpMaxCorrespondenceAngle", {}},
        {"slam", "pointCloudNormalsEnabled", {}},
    };
    for (const auto& [group, name, expected] : rows) {
        const Field* field = findField(defs, group, name);
        if (field == nullptr)
            continue;
        std::map<int, std::string> found;
        for (int number = 1; number <= 49; ++number) {
            for (const Assignment& a : entry(number).assignments) {
                if (a.field == field)
                    found[number] = a.valueText;
            }
        }
        if (found != expected) {
            std::string text;
            for (const auto& [number, value] : found)
                text += " " + std::to_string(number) + ":" + value;
            shapeError(std::string("the sets that assign ") + group + "." + name +
                       " are fixed; found" + text);
        }
    }
    // Enumerations: set 10 gives slam 57 its third value, set 15 tracker 14 its second; nothing
    // else.
    {
        std::map<std::string, std::string> found;
        for (int number = 1; number <= 49; ++number) {
            for (const Assignment& a : entry(number).assignments) {
                if (a.field->type == Type::Enum)
                    found[std::to_string(number) + " " + fieldKey(a.field)] = a.valueText;
            }
        }
        const std::map<std::string, std::string> expected = {{"10 slam 57", "2"},
                                                             {"15 tracker 14", "1"}};
        if (found != expected)
            shapeError(
                "only set 10 (slam field 57 = value 2) and set 15 (tracker field 14 = "
                "value 1) assign enumerations");
    }
    // The SLAM switch rows and entry 36's restated defaults.
    if (valueAfter(entry(36), defs, "odometry", "cameraTrailLength") != 20 ||
        valueAfter(entry(36), defs, "slam", "delayFrames") != 8)
        shapeError("set 36 restates cameraTrailLength 20 and delayFrames 8");
    // Every set on its own passes the SLAM frame-count check.
    for (const ParameterSet& set : sets) {
        if (valueAfter(set, defs, "slam", "useSlam") == 0)
            continue;
        const double trail = valueAfter(set, defs, "odometry", "cameraTrailLength");
        const double delay = valueAfter(set, defs, "slam", "delayFrames");
        const double wait = valueAfter(set, defs, "slam", "waitForResultsFrames");
        if (!(trail > delay + wait + 1))
            error(set.line,
                  "set " + set.name +
                      " on its own fails the SLAM check cameraTrailLength > delayFrames + "
                      "waitForResultsFrames + 1");
    }
}

// ---------------------------------------------------------------------------
// Output

std::string cppString(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string realLiteral(const std::string& text, bool isFloat) {
    std::string out = text;
    if (out.find_first_of(".eE") == std::string::npos)
        out += ".0";
    return isFloat ? out + "f" : out;
}

std::string scalarLiteral(Type type, const std::string& text) {
    switch (type) {
        case Type::Uint:
            return text + "u";
        case Type::Float:
            return realLiteral(text, true);
        case Type::Double:
            return realLiteral(text, false);
        default:
            return text;
    }
}

std::string initializer(const Field& field) {
    switch (field.type) {
        case Type::String:
            return field.defaultText.empty() ? "" : " = " + cppString(field.defaultText);
        case Type::Enum:
            return " = " + std::to_string(field.enumDefault);
        case Type::Doubles:
        case Type::Ints:
        case Type::Strings: {
            std::string out = " = {";
            for (size_t i = 0; i < field.values.size(); ++i) {
                if (i)
                    out += ", ";
                if (field.type == Type::Strings)
                    out += cppString(field.values[i]);
                else if (field.type == Type::Doubles)
                    out += realLiteral(field.values[i], false);
                else
                    out += field.values[i];
            }
            return out + "}";
        }
        case Type::Matrix4:
            return " = Eigen::Matrix4d::Identity()";
        case Type::Matrix3:
            return " = Eigen::Matrix3d::Identity()";
        case Type::Vector3:
            return " = Eigen::Vector3d::Zero()";
        case Type::Lidars:
            return "";
        default:
            return " = " + scalarLiteral(field.type, field.defaultText);
    }
}

const char* const kBanner =
    "// Generated by tavirel_parameter_generator from parameters/parameter_definitions.txt.\n"
    "// Do not edit: change the definitions table instead.\n";

void writeComment(std::ostream& out, const std::string& indent, const std::string& text) {
    // Wrap at about 100 columns.
    std::istringstream words(text);
    std::string word, line;
    const size_t width = 100 - indent.size() - 3;
    while (words >> word) {
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out << indent << "// " << line << "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty())
        out << indent << "// " << line << "\n";
}

std::string recordHeader(const Definitions& defs) {
    std::ostringstream out;
    out << kBanner
        << "#ifndef TAVIREL_GENERATED_PARAMETER_RECORD_HPP\n#define "
           "TAVIREL_GENERATED_PARAMETER_RECORD_HPP\n\n"
        << "#include <string>\n#include <utility>\n#include <vector>\n\n#include "
           "<Eigen/Core>\n#include <Eigen/StdVector>\n\n"
        << "namespace odometry {\n\n";
    for (const GroupInfo& group : kGroupInfos) {
        const std::vector<Field>& fields = defs.groups.at(group.name);
        out << "// Parameter group `" << group.name << "` of odometry::Parameters, "
            << fields.size()
            << " fields, numbered\n// in declaration order. An enumerated field holds the position "
               "of its value in "
            << "the list of\n// the nested struct named after the field.\n";
        out << "struct " << group.structName << " {\n";
        for (const Field& field : fields) {
            if (field.type != Type::Enum)
                continue;
            out << "    struct " << upperFirst(field.name) << " {\n        enum : int {";
            std::string line = "        enum : int {";
            for (size_t i = 0; i < field.values.size(); ++i) {
                const std::string item = field.values[i] + " = " + std::to_string(i) +
                                         (i + 1 < field.values.size() ? "," : "");
                if (line.size() + 1 + item.size() > 96) {
                    out << "\n           ";
                    line = "           ";
                }
                out << " " << item;
                line += " " + item;
            }
            out << " };\n        static constexpr int count = " << field.values.size()
                << ";\n    };\n";
        }
        out << "\n";
        for (const Field& field : fields) {
            writeComment(out, "    ", std::to_string(field.position) + ". " + field.description);
            out << "    " << typeInfo(field.type).cpp << " " << field.name << initializer(field)
                << ";\n";
        }
        out << "};\n\n";
    }
    out << "// The engine's configuration record: the sensor geometry of the calibration ahead of "
           "the\n"
        << "// three parameter groups. Filled while an engine is built, then only read.\n"
        << "struct Parameters {\n"
        << "    using LidarCalibration = std::pair<int, Eigen::Matrix4d>;\n"
        << "    using LidarList = std::vector<LidarCalibration, "
           "Eigen::aligned_allocator<LidarCalibration>>;\n\n";
    for (const Field& field : defs.groups.at("general")) {
        writeComment(out, "    ", field.description);
        out << "    " << typeInfo(field.type).cpp << " " << field.name << initializer(field)
            << ";\n";
    }
    out << "    ParametersOdometry odometry;\n    ParametersTracker tracker;\n    ParametersSlam "
           "slam;\n};\n\n"
        << "}  // namespace odometry\n\n#endif\n";
    return out.str();
}

std::string fieldTableSource(const Definitions& defs) {
    std::ostringstream out;
    out << kBanner
        << "\n#include \"parameters/parameter_field_readers.hpp\"\n\nnamespace odometry "
           "{\nnamespace {\n\n";
    // Digest constants.
    out << "const ParameterDigest kFieldDigests[] = {\n";
    for (const char* group : kGroupOrder) {
        for (const Field& field : defs.groups.at(group))
            out << "    " << digestLiteral(field.name) << ",  // " << group << " " << field.position
                << "\n";
    }
    out << "};\n\n";
    for (const char* group : kGroupOrder) {
        for (const Field& field : defs.groups.at(group)) {
            if (field.type != Type::Enum)
                continue;
            out << "const ParameterDigest k" << upperFirst(group) << "Values" << field.position
                << "[] = {";
            for (const std::string& value : field.values)
                out << "\n    " << digestLiteral(value) << ",";
            out << "\n};\n";
        }
    }
    out << "\n}  // namespace\n\n"
        << "void applyParameterFields(Parameters& parameters, ParameterParser& parser) {\n"
        << "    const ParameterDigest* digest = kFieldDigests;\n";
    for (const char* group : kGroupOrder) {
        for (const Field& field : defs.groups.at(group)) {
            const std::string target = std::string("parameters.") + group + "." + field.name;
            if (field.type == Type::Enum) {
                out << "    readEnumField(parser, *digest++, k" << upperFirst(group) << "Values"
                    << field.position << ", " << field.values.size() << ", " << target << ");\n";
            } else {
                out << "    readField(parser, *digest++, " << target << ");\n";
            }
            for (const Deprecated& d : defs.deprecated) {
                if (d.group == group && d.position == field.position)
                    out << "    parser.warnDeprecated(" << cppString(d.name) << ", \"\");\n";
            }
        }
    }
    out << "}\n\n}  // namespace odometry\n";
    return out.str();
}

std::string setTableSource(const Definitions& defs) {
    std::ostringstream out;
    out << kBanner
        << "\n#include \"parameters/parameter_set_table.hpp\"\n\nnamespace odometry {\nnamespace "
           "{\n\n";
    for (size_t i = 0; i < defs.sets.size(); ++i) {
        out << "void applySet" << i + 1 << "(Parameters& p) {\n";
        for (const Assignment& a : defs.sets[i].assignments) {
            out << "    p." << a.field->group << "." << a.field->name << " = "
                << (a.field->type == Type::Enum ? a.valueText
                                                : scalarLiteral(a.field->type, a.valueText))
                << ";\n";
        }
        out << "}\n\n";
    }
    out << "const ParameterSetEntry kSets[] = {\n";
    for (size_t i = 0; i < defs.sets.size(); ++i)
        out << "    {" << digestLiteral(defs.sets[i].name) << ", applySet" << i + 1 << "},\n";
    if (defs.sets.empty())
        out << "    {{{0}}, nullptr},\n";
    out << "};\n\n}  // namespace\n\n"
        << "const ParameterSetEntry* builtInParameterSets(std::size_t& count) {\n"
        << "    count = " << defs.sets.size()
        << ";\n    return kSets;\n}\n\n}  // namespace odometry\n";
    return out.str();
}

std::string catalogHeader(const Definitions& defs) {
    std::ostringstream out;
    out << kBanner
        << "//\n// Plain names of the parameter fields, their values and the built-in sets, with "
           "visitors\n"
        << "// over the fields of a record. For tools and tests only: the engine's library knows\n"
        << "// parameters by digest.\n"
        << "#ifndef TAVIREL_GENERATED_PARAMETER_CATALOG_HPP\n#define "
           "TAVIREL_GENERATED_PARAMETER_CATALOG_HPP\n\n"
        << "#include <cstddef>\n\n#include \"parameters/parameters.hpp\"\n\nnamespace odometry "
           "{\nnamespace catalog {\n\n"
        << "enum class FieldType { BOOL, INT, UINT, FLOAT, DOUBLE, ENUM, STRING, DOUBLES, INTS, "
           "STRINGS };\n\n"
        << "struct FieldInfo {\n    const char* group;\n    int position;\n    const char* name;\n"
        << "    FieldType type;\n    const char* const* values;  // enumerations only\n    int "
           "valueCount;\n};\n\n";
    auto catalogType = [](Type type) -> const char* {
        switch (type) {
            case Type::Bool:
                return "BOOL";
            case Type::Int:
                return "INT";
            case Type::Uint:
                return "UINT";
            case Type::Float:
                return "FLOAT";
            case Type::Double:
                return "DOUBLE";
            case Type::Enum:
                return "ENUM";
            case Type::String:
                return "STRING";
            case Type::Doubles:
                return "DOUBLES";
            case Type::Ints:
                return "INTS";
            default:
                return "STRINGS";
        }
    };
    for (const char* group : kGroupOrder) {
        for (const Field& field : defs.groups.at(group)) {
            if (field.type != Type::Enum)
                continue;
            out << "inline constexpr const char* k" << upperFirst(group) << "Values"
                << field.position << "[] = {";
            for (size_t i = 0; i < field.values.size(); ++i)
                out << (i ? ", " : "") << cppString(field.values[i]);
            out << "};\n";
        }
    }
    out << "\ninline constexpr FieldInfo kFields[] = {\n";
    size_t count = 0;
    for (const char* group : kGroupOrder) {
        for (const Field& field : defs.groups.at(group)) {
            out << "    {\"" << group << "\", " << field.position << ", " << cppString(field.name)
                << ", FieldType::" << catalogType(field.type) << ", ";
            if (field.type == Type::Enum)
                out << "k" << upperFirst(group) << "Values" << field.position << ", "
                    << field.values.size();
            else
                out << "nullptr, 0";
            out << "},\n";
            ++count;
        }
    }
    out << "};\ninline constexpr std::size_t kFieldCount = " << count << ";\n\n";
    out << "// Calls visitor(info, field) for every field of the three groups, in pass order. P "
           "is\n"
        << "// Parameters or const Parameters.\n"
        << "template <class P, class Visitor>\nvoid forEachField(P& p, Visitor&& visitor) {\n";
    size_t index = 0;
    for (const char* group : kGroupOrder) {
        for (const Field& field : defs.groups.at(group))
            out << "    visitor(kFields[" << index++ << "], p." << group << "." << field.name
                << ");\n";
    }
    out << "}\n\n// Calls visitor(info, a-field, b-field) for every field of two records.\n"
        << "template <class P, class Visitor>\nvoid forEachFieldPair(P& a, P& b, Visitor&& "
           "visitor) {\n";
    index = 0;
    for (const char* group : kGroupOrder) {
        for (const Field& field : defs.groups.at(group))
            out << "    visitor(kFields[" << index++ << "], a." << group << "." << field.name
                << ", b." << group << "." << field.name << ");\n";
    }
    out << "}\n\nstruct SetInfo {\n    const char* name;\n    const char* sameAs;  // empty unless "
           "a second name\n"
        << "    int assignmentCount;\n};\n\ninline constexpr SetInfo kSets[] = {\n";
    for (const ParameterSet& set : defs.sets)
        out << "    {" << cppString(set.name) << ", " << cppString(set.sameAs) << ", "
            << set.assignments.size() << "},\n";
    out << "};\ninline constexpr std::size_t kSetCount = " << defs.sets.size() << ";\n\n"
        << "inline constexpr const char* kDeprecatedNames[] = {";
    for (size_t i = 0; i < defs.deprecated.size(); ++i)
        out << (i ? ", " : "") << cppString(defs.deprecated[i].name);
    out << "};\n\n}  // namespace catalog\n}  // namespace odometry\n\n#endif\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir;
    if (!generator_support::readArguments(argc, argv, "DEFINITIONS", gDiagnostics.source, dir))
        return 2;
    Definitions defs;
    if (readDefinitions(gDiagnostics.source, defs)) {
        checkRecordShape(defs);
        if (gDiagnostics.errors == 0)
            checkSetShape(defs);
    }
    if (gDiagnostics.errors != 0) {
        std::cerr << gDiagnostics.source << ": " << gDiagnostics.errors
                  << " error(s); nothing generated\n";
        return 1;
    }
    const bool ok = writeIfChanged(dir + "parameter_record.hpp", recordHeader(defs)) &&
                    writeIfChanged(dir + "parameter_field_table.cpp", fieldTableSource(defs)) &&
                    writeIfChanged(dir + "parameter_set_table.cpp", setTableSource(defs)) &&
                    writeIfChanged(dir + "parameter_catalog.hpp", catalogHeader(defs));
    return ok ? 0 : 1;
}
