// The replay of a recording folder, driven from Python.
//
// The Python object owns the replay and the Python callables it calls. The
// callables are held where the garbage collector sees them (the type's
// traverse and clear slots), so that a replay whose callbacks refer back to
// it (a bound method of its owner, a function of the script) is collected
// with its threads. Engine threads read the callables only with the
// interpreter lock held; close and the end of runReplay let go of them, and
// the module closes every live replay at interpreter exit.

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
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

struct Callables {
    py::object output;
    py::object extended;
    py::object mapper;
};

class PythonReplay;

// The replays alive in the interpreter, for the exit hook; each removes
// itself when it goes. Read and written with the interpreter lock held.
struct LiveReplays {
    std::set<PythonReplay*> replays;
};

// The replay whose callable the calling thread runs, if any.
thread_local const PythonReplay* deliveringReplay = nullptr;

class DeliveryMark {
public:
    explicit DeliveryMark(const PythonReplay* replay) : previous(deliveringReplay) {
        deliveringReplay = replay;
    }
    ~DeliveryMark() { deliveringReplay = previous; }
    DeliveryMark(const DeliveryMark&) = delete;
    DeliveryMark& operator=(const DeliveryMark&) = delete;

private:
    const PythonReplay* previous;
};

class PythonReplay {
public:
    explicit PythonReplay(std::shared_ptr<LiveReplays> live) : live(std::move(live)) {
        this->live->replays.insert(this);
    }
    ~PythonReplay() {
        live->replays.erase(this);
        end();
    }
    PythonReplay(const PythonReplay&) = delete;
    PythonReplay& operator=(const PythonReplay&) = delete;

    // Held by the engine's functions, which never outlive this object: the
    // replay goes first.
    Callables callables;
    std::shared_ptr<Replay> replay;

    // The replay, or an error once it was ended at interpreter exit.
    std::shared_ptr<Replay> get() const {
        if (!replay)
            throw py::value_error("The replay has been closed at interpreter exit.");
        return replay;
    }

    // Calls the callable in `slot` with the arguments `make` builds, on an
    // engine thread. A Python error becomes an engine error with its text,
    // so that no Python object crosses into the engine.
    template <class Make>
    void deliver(py::object Callables::*slot, const Make& make) {
        if (interpreterIsFinalizing())
            return;
        py::gil_scoped_acquire acquire;
        // A reference of its own: the slot may be cleared during the call.
        const py::object callable = callables.*slot;
        if (!callable || callable.is_none())
            return;
        DeliveryMark mark(this);
        try {
            callable(*make());
        } catch (py::error_already_set& error) {
            throw std::runtime_error(error.what());
        }
    }

    bool delivering() const { return deliveringReplay == this; }

    // Closes the replay and lets go of the callables (the interpreter lock
    // held). From inside one of its callbacks the close is only requested.
    void close() {
        if (!replay)
            return;
        const std::shared_ptr<Replay> held = replay;
        {
            py::gil_scoped_release release;
            held->close();
        }
        if (!delivering())
            callables = Callables();
    }

    // Closes and destroys the replay (its engine and threads; a runReplay
    // still playing on another thread keeps it until that returns) and lets
    // go of the callables.
    void end() {
        std::shared_ptr<Replay> held = std::move(replay);
        if (held) {
            py::gil_scoped_release release;
            held->close();
            held.reset();
        }
        callables = Callables();
    }

private:
    std::shared_ptr<LiveReplays> live;
};

void refuseNotCallable(const py::object& callback, const char* what) {
    if (callback.is_none() || !PyCallable_Check(callback.ptr()))
        throw py::type_error(std::string("The ") + what + " must be a callable, not " +
                             std::string(py::str(py::type::handle_of(callback).attr("__name__"))) +
                             ".");
}

std::unique_ptr<PythonReplay> makeReplay(const std::shared_ptr<LiveReplays>& live,
                                         const std::string& folder,
                                         const py::object& mapperCallback,
                                         const py::dict& configuration,
                                         bool ignoreFolderConfiguration,
                                         const py::object& startTime, const py::object& stopTime) {
    auto owner = std::make_unique<PythonReplay>(live);
    PythonReplay* raw = owner.get();
    Vio::Builder vioBuilder = Vio::builder();
    if (!mapperCallback.is_none()) {
        refuseNotCallable(mapperCallback, "mapper callback");
        owner->callables.mapper = mapperCallback;
        vioBuilder.setMapperCallback([raw](std::shared_ptr<const mapping::MapperOutput> output) {
            raw->deliver(&Callables::mapper,
                         [&] { return py::make_tuple(shareWithPython(output)); });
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
    owner->replay =
        std::shared_ptr<Replay>(builder.build().release(), DestroyWithoutInterpreterLock());
    return owner;
}

// Plays line by line without the interpreter lock, taking it between lines
// only so that signal handlers (Ctrl+C) can run and stop the loop. An
// interrupted replay is closed and ended (its engine destroyed) before the
// error reaches Python, so that no engine thread calls Python afterwards,
// when the interpreter may already be shutting down.
void runReplay(PythonReplay& self) {
    const std::shared_ptr<Replay> replay = self.get();
    {
        py::gil_scoped_release release;
        while (replay->replayOneLine()) {
            bool interrupted = false;
            {
                py::gil_scoped_acquire acquire;
                interrupted = PyErr_CheckSignals() != 0;
            }
            if (interrupted) {
                replay->close();
                replay->replayOneLine();
                py::gil_scoped_acquire acquire;
                throw py::error_already_set();
            }
        }
    }
    // Played out: the engine is gone and calls nothing any more.
    if (!self.delivering())
        self.callables = Callables();
}

void setOutputCallback(PythonReplay& self, const py::object& callback) {
    refuseNotCallable(callback, "output callback");
    PythonReplay* raw = &self;
    // The replay refuses a late callback before anything changes here.
    self.get()->setOutputCallback([raw](std::shared_ptr<const VioOutput> output) {
        raw->deliver(&Callables::output, [&] { return py::make_tuple(shareWithPython(output)); });
    });
    self.callables.output = callback;
}

void setExtendedOutputCallback(PythonReplay& self, const py::object& callback) {
    refuseNotCallable(callback, "output callback");
    PythonReplay* raw = &self;
    self.get()->setExtendedOutputCallback(
        [raw](std::shared_ptr<const VioOutput> output,
              const std::vector<std::shared_ptr<const Frame>>& frames) {
            raw->deliver(&Callables::extended, [&] {
                std::vector<std::shared_ptr<Frame>> shared;
                shared.reserve(frames.size());
                for (const auto& frame : frames)
                    shared.push_back(shareWithPython(frame));
                return py::make_tuple(shareWithPython(output), std::move(shared));
            });
        });
    self.callables.extended = callback;
}

// The replay object of a Python instance, or null before its constructor ran.
PythonReplay* replayOf(PyObject* object) {
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
    py::detail::value_and_holder holder = instance->get_value_and_holder(nullptr, false);
    if (!holder || !holder.holder_constructed())
        return nullptr;
    return holder.value_ptr<PythonReplay>();
}

int traverseReplay(PyObject* object, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
    Py_VISIT(Py_TYPE(object));
#endif
    if (PythonReplay* replay = replayOf(object)) {
        Py_VISIT(replay->callables.output.ptr());
        Py_VISIT(replay->callables.extended.ptr());
        Py_VISIT(replay->callables.mapper.ptr());
    }
    return 0;
}

// Breaks a reference cycle through the callables; the replay itself goes
// when the object is deallocated, which this makes possible.
int clearReplay(PyObject* object) {
    if (PythonReplay* replay = replayOf(object)) {
        // Moved out first: releasing a callable may run code that looks here.
        Callables released = std::move(replay->callables);
        replay->callables = Callables();
        released = Callables();
    }
    return 0;
}

// The destructor lets go of the interpreter lock while the engine ends: the
// collector must not find the object it is destroying meanwhile.
void deallocateReplay(PyObject* object) {
    PyObject_GC_UnTrack(object);
    py::detail::pybind11_object_dealloc(object);
}

// Ends the replays still alive when the interpreter exits, while their
// threads can still take the interpreter lock, so that none is left running
// into the interpreter's finalisation and the static destructors.
void endLiveReplaysAtExit(const std::shared_ptr<LiveReplays>& live) {
    py::module_::import("atexit").attr("register")(py::cpp_function([live]() {
        // One at a time: ending one lets other threads run, which may
        // destroy others (they leave the set as they go).
        while (!live->replays.empty()) {
            PythonReplay* replay = *live->replays.begin();
            live->replays.erase(live->replays.begin());
            replay->end();
        }
    }));
}

}  // namespace

void defineReplay(py::module_& m) {
    py::class_<PythonReplay> replay(m, "Replay", "Replay previously recorded data",
                                    py::custom_type_setup([](PyHeapTypeObject* heapType) {
                                        PyTypeObject* type = &heapType->ht_type;
                                        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                                        type->tp_traverse = traverseReplay;
                                        type->tp_clear = clearReplay;
                                        type->tp_dealloc = deallocateReplay;
                                    }));
    const auto live = std::make_shared<LiveReplays>();
    endLiveReplaysAtExit(live);
    auto make = [live](const std::string& folder, const py::object& mapperCallback,
                       const py::dict& configuration, bool ignoreFolderConfiguration,
                       const py::object& startTime, const py::object& stopTime) {
        return makeReplay(live, folder, mapperCallback, configuration, ignoreFolderConfiguration,
                          startTime, stopTime);
    };
    replay
        .def(py::init(decltype(make)(make)), py::arg("folder"), py::kw_only(),
             py::arg("mapperCallback") = py::none(), py::arg("configuration") = py::dict(),
             py::arg("ignoreFolderConfiguration") = false, py::arg("startTime") = py::none(),
             py::arg("stopTime") = py::none(),
             "Build a replay from a given folder containing the dataset")
        .def(py::init(decltype(make)(make)), py::arg("folder"), py::arg("mapperCallback"),
             py::kw_only(), py::arg("configuration") = py::dict(),
             py::arg("ignoreFolderConfiguration") = false, py::arg("startTime") = py::none(),
             py::arg("stopTime") = py::none(),
             "Build a replay from a given folder containing the dataset with a mapping callback")
        .def(
            "setPlaybackSpeed",
            [](PythonReplay& self, double speed) { self.get()->setPlaybackSpeed(speed); },
            "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half "
            "speed, -1.0 == unlimited. Defaults to 1.0.")
        .def(
            "startReplay", [](PythonReplay& self) { self.get()->startReplay(); },
            "Starts replaying the data in the background until close() is called or entire "
            "session has been played.")
        .def("runReplay", &runReplay,
             "Starts replaying the data and blocks until close() is called or the entire session "
             "has played out")
        .def(
            "close", [](PythonReplay& self) { self.close(); },
            "Closes replay. From inside one of its callbacks the close is requested and the "
            "replay ends at its next line.")
        .def("setOutputCallback", &setOutputCallback, "Set a callback that's called for new output")
        .def("setExtendedOutputCallback", &setExtendedOutputCallback,
             "Set a callback that's called for new output");
}

}  // namespace python
}  // namespace tavirel
