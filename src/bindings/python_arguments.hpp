#pragma once

// The arguments of a Python-level function taken as Python itself takes
// them: by position or by keyword, with Python's own messages for a missing,
// repeated, surplus or unknown argument, and nothing that prints a value.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zub {

class PythonArguments {
public:
    // `names` in order; the first `positional` of them may come by position,
    // the first `required` must be given.
    PythonArguments(std::string function, std::vector<std::string> names, std::size_t positional, std::size_t required,
                    const pybind11::args& args, const pybind11::kwargs& kwargs)
        : function_(std::move(function)), names_(std::move(names)), values_(names_.size()) {
        if (args.size() > positional) {
            throw pybind11::type_error(function_ + "() takes from " + std::to_string(required) + " to " +
                                       std::to_string(positional) + " positional arguments but " +
                                       std::to_string(args.size()) + " were given");
        }
        for (std::size_t i = 0; i < args.size(); ++i)
            values_[i] = pybind11::reinterpret_borrow<pybind11::object>(args[i]);
        for (const auto& [key, value] : kwargs) {
            const std::string name = pybind11::str(key);
            const std::size_t index = indexOf(name);
            if (index == names_.size()) {
                throw pybind11::type_error(function_ + "() got an unexpected keyword argument '" + name + "'");
            }
            if (values_[index]) {
                throw pybind11::type_error(function_ + "() got multiple values for argument '" + name + "'");
            }
            values_[index] = pybind11::reinterpret_borrow<pybind11::object>(value);
        }
        for (std::size_t i = 0; i < required; ++i) {
            if (!values_[i]) {
                throw pybind11::type_error(function_ + "() missing 1 required positional argument: '" + names_[i] +
                                           "'");
            }
        }
    }

    // The argument, if the caller gave it (never one the function does not
    // take).
    std::optional<pybind11::object> given(const std::string& name) const {
        const std::size_t index = indexOf(name);
        if (index == names_.size()) return std::nullopt;
        const pybind11::object& value = values_[index];
        if (!value) return std::nullopt;
        return value;
    }

    pybind11::object operator()(const std::string& name, pybind11::object otherwise) const {
        return given(name).value_or(std::move(otherwise));
    }

private:
    std::size_t indexOf(const std::string& name) const {
        std::size_t index = 0;
        while (index < names_.size() && names_[index] != name) ++index;
        return index;
    }

    std::string function_;
    std::vector<std::string> names_;
    std::vector<pybind11::object> values_;
};

}  // namespace zub
