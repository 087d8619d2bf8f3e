// The replay of a recording folder, driven from Python.

#include <pybind11/functional.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "configuration_yaml.hpp"
#include "conversions.hpp"
#include "opaque_types.hpp"
#include "tavirel/frame.hpp"
#include "tavirel/mapping.hpp"
#include "tavirel/replay.hpp"
#include "tavirel/vio.hpp"

namespace py = pybind11;

namespace tavirel {
namespace python {
namespace {

using PythonOutputCallback = std::function<void(std::shared_ptr<VioOutput>)>;
using PythonExtendedOutputCallback =
    std::function<void(std::shared_ptr<VioOutput>, std::vector<std::shared_ptr<Frame>>)>;
using PythonMapperCallback = std::function<void(std::shared_ptr<mapping::MapperOutput>)>;

// Engine threads must not take the interpreter lock once the interpreter is
// shutting down: it would end the thread in the middle of the engine.
bool interpreterIsFinalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    // Public from 3.13 on, where the private form is gone.
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The last reference to a replay may go while its threads are about to call
// Python; they need the interpreter lock, so the replay is closed and
// destroyed without it.
struct DestroyWithoutInterpreterLock {
    void operator()(Replay* replay) const {
        if (PyGILState_Check()) {
            py::gil_scoped_release release;
            delete replay;
        } else {
            delete replay;
        }
    }
};

std::shared_ptr<Replay> makeReplay(const std::string& folder,
                                   const PythonMapperCallback& mapperCallback,
                                   const py::dict& configuration, bool ignoreFolderConfiguration,
                                   const py::object& startTime, const py::object& stopTime) {
    Vio::Builder vioBuilder = Vio::builder();
    if (mapperCallback) {
        vioBuilder.setMapperCallback(
            [mapperCallback](std::shared_ptr<const mapping::MapperOutput> output) {
                if (!interpreterIsFinalizing())
                    mapperCallback(shareWithPython(output));
            });
    }
    if (!configuration.empty())
        vioBuilder.setConfigurationYAML(configurationToYaml(configuration));
    Replay::Builder builder = Replay::builder(folder, vioBuilder);
    builder.setIgnoreFolderConfiguration(ignoreFolderConfiguration);
    if (!startTime.is_none())
        builder.setStartTime(startTime.cast<double>());
    if (!stopTime.is_none())
        builder.setStopTime(stopTime.cast<double>());
    return std::shared_ptr<Replay>(builder.build().release(), DestroyWithoutInterpreterLock());
}

// Plays line by line without the interpreter lock, taking it between lines
// only so that signal handlers (Ctrl+C) can run and stop the loop. An
// interrupted replay is closed and ended (its engine destroyed) before the
// error reaches Python, so that no engine thread calls Python afterwards,
// when the interpreter may already be shutting down.
void runReplay(Replay& replay) {
    py::gil_scoped_release release;
    while (replay.replayOneLine()) {
        bool interrupted = false;
        {
            py::gil_scoped_acquire acquire;
            interrupted = PyErr_CheckSignals() != 0;
        }
        if (interrupted) {
            replay.close();
            replay.replayOneLine();
            py::gil_scoped_acquire acquire;
            throw py::error_already_set();
        }
    }
}

template <class Callback>
void refuseEmpty(const Callback& callback) {
    if (!callback)
        throw py::type_error("The output callback must be a callable, not None.");
}

void setOutputCallback(Replay& replay, const PythonOutputCallback& callback) {
    refuseEmpty(callback);
    replay.setOutputCallback([callback](std::shared_ptr<const VioOutput> output) {
        if (!interpreterIsFinalizing())
            callback(shareWithPython(output));
    });
}

void setExtendedOutputCallback(Replay& replay, const PythonExtendedOutputCallback& callback) {
    refuseEmpty(callback);
    replay.setExtendedOutputCallback(
        [callback](std::shared_ptr<const VioOutput> output,
                   const std::vector<std::shared_ptr<const Frame>>& frames) {
            if (interpreterIsFinalizing())
                return;
            std::vector<std::shared_ptr<Frame>> shared;
            shared.reserve(frames.size());
            for (const auto& frame : frames)
                shared.push_back(shareWithPython(frame));
            callback(shareWithPython(output), std::move(shared));
        });
}

}  // namespace

void defineReplay(py::module_& m) {
    py::class_<Replay, std::shared_ptr<Replay>>(m, "Replay", "Replay previously recorded data")
        .def(py::init(&makeReplay), py::arg("folder"), py::kw_only(),
             py::arg("mapperCallback") = py::none(), py::arg("configuration") = py::dict(),
             py::arg("ignoreFolderConfiguration") = false, py::arg("startTime") = py::none(),
             py::arg("stopTime") = py::none(),
             "Build a replay from a given folder containing the dataset")
        .def(py::init(&makeReplay), py::arg("folder"), py::arg("mapperCallback"), py::kw_only(),
             py::arg("configuration") = py::dict(), py::arg("ignoreFolderConfiguration") = false,
             py::arg("startTime") = py::none(), py::arg("stopTime") = py::none(),
             "Build a replay from a given folder containing the dataset with a mapping callback")
        .def(
            "setPlaybackSpeed",
            [](Replay& replay, double speed) { replay.setPlaybackSpeed(speed); },
            "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half "
            "speed, -1.0 == unlimited. Defaults to 1.0.")
        .def(
            "startReplay", [](Replay& replay) { replay.startReplay(); },
            "Starts replaying the data in the background until close() is called or entire "
            "session has been played.")
        .def("runReplay", &runReplay,
             "Starts replaying the data and blocks until close() is called or the entire session "
             "has played out")
        .def(
            "close", [](Replay& replay) { replay.close(); },
            py::call_guard<py::gil_scoped_release>(), "Closes replay.")
        .def("setOutputCallback", &setOutputCallback, "Set a callback that's called for new output")
        .def("setExtendedOutputCallback", &setExtendedOutputCallback,
             "Set a callback that's called for new output");
}

}  // namespace python
}  // namespace tavirel
