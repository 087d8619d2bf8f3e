#ifndef TAVIREL_VISUALIZATION_HPP
#define TAVIREL_VISUALIZATION_HPP

// A visualisation that the engine draws for the host (Vio::createVisualization).
// The engine offers no visualisation type yet, so no object of it is made.

namespace tavirel {

class Visualization {
public:
    virtual ~Visualization() = default;
};

}  // namespace tavirel

#endif
