#ifndef TAVIREL_PARAMETERS_PARAMETER_PARSER_HPP
#define TAVIREL_PARAMETERS_PARAMETER_PARSER_HPP

// The store of one configuration pass. A source (command-line style arguments,
// a JSON object of strings or a YAML mapping) fills it, the appliers read typed
// values by name or by name digest, and checkAllUsed rejects every given name
// that nothing read. Created, filled, read and checked within one call on one
// thread.

#include <istream>
#include <memory>
#include <set>
#include <string>

#include "parameters/parameter_digest.hpp"

class ParameterParser {
public:
    struct Impl;

    ParameterParser();
    ~ParameterParser();
    ParameterParser(const ParameterParser&) = delete;
    ParameterParser& operator=(const ParameterParser&) = delete;

    // Stores one raw-text entry. A repeated name is an error unless
    // "allowDuplicateParameters" (empty value or "true") came before it.
    void add(const std::string& name, const std::string& value);

    // Typed value of a given name; marks the name used. T is one of int,
    // unsigned int, float, double, bool, std::string, std::vector<int>,
    // std::vector<double> and std::vector<std::string>.
    template <class T>
    T get(const std::string& name);

    // Whether the name was given, whatever its value. Never marks it used.
    bool has(const std::string& name) const;

    // The name registered under the digest, or null.
    const std::string* findByDigest(const ParameterDigest& digest) const;
    bool hasDigest(const ParameterDigest& digest) const;
    // get<T> of the name registered under the digest; call after hasDigest.
    template <class T>
    T getByDigest(const ParameterDigest& digest) {
        return get<T>(*findByDigest(digest));
    }

    // Sources. parseArguments skips the first argument (the program name).
    void parseArguments(int argc, const char* const* argv);
    void parseJson(std::istream& stream);
    void parseYaml(std::istream& stream);

    // Warns once when the name was given and marks it used.
    void warnDeprecated(const std::string& name, const std::string& message);

    // Given names not marked used, in byte order.
    std::set<std::string> unusedNames() const;
    // Throws std::runtime_error "invalid parameter(s): a b ..." for unused names.
    virtual void checkAllUsed();

private:
    std::unique_ptr<Impl> impl;
};

#endif
