/*
 * Collects the candidate texture views of each face, reweights their scores over the surface so
 * that neighbouring faces tend to share key frames, and can then drop the key frames that win the
 * fewest faces. Views are added first; weightViews builds the key-frame groups and the ranking,
 * and pruneKeyFrames works on what it left behind. Both weighting passes fill one shared table of
 * vertex weights, spread ring by ring through the mesh, and multiply each view's score by the mean
 * weight of its face's vertices.
 */
#include "reconstruction/uv_mapper.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <map>

namespace reconstruction {

namespace {

using VertexSet = absl::flat_hash_set<std::uint32_t>;

// Rings of the border falloff: weight i / 5 on ring i, full weight inside.
constexpr int kBorderRings = 5;
// Rings of the coherence weighting: 1 where the key frame wins, 0.5 next.
constexpr int kCoherenceRings = 2;

class UVMapperImpl : public UVMapper {
public:
    void clear() override {
        viewsByFace_.clear();
        facesByKeyFrame_.clear();
    }

    // Views are only appended here; their order means nothing until weightViews has ranked them.
    void addView(std::uint32_t face, const TextureView& view) override {
        viewsByFace_[face].push_back(view);
    }

    void getViews(std::uint32_t face, std::vector<TextureView>& views) const override {
        views.clear();
        const auto it = viewsByFace_.find(face);
        if (it != viewsByFace_.end())
            views = it->second;
    }

    void weightViews(const isoOctree::IsoSurface& surface) override;
    void pruneKeyFrames(std::int32_t targetCount, std::vector<std::int32_t>& removed) override;

private:
    // Valid only during weightViews, which sets `triangles_` and clears it at the end, and only
    // for faces the surface has.
    std::array<std::uint32_t, 3> faceVertices(std::uint32_t face) const {
        const auto& t = (*triangles_)[face];
        return {static_cast<std::uint32_t>(t[0]), static_cast<std::uint32_t>(t[1]),
                static_cast<std::uint32_t>(t[2])};
    }
    void buildAdjacency(const isoOctree::IsoSurface& surface);
    void borderWeights(const absl::flat_hash_set<std::uint32_t>& faces);
    void coherenceWeights(std::int32_t keyFrame, const absl::flat_hash_set<std::uint32_t>& faces);
    // Breadth-first rings from the frontier inside `allowed`: ring i gets
    // weight(i) for i below `rings`.
    template <class Weight>
    void spreadRings(int rings, const VertexSet& allowed, Weight weight);
    // Multiplies the key frame's views on its faces by their vertices' mean
    // weight.
    void rescale(std::int32_t keyFrame, const absl::flat_hash_set<std::uint32_t>& faces);
    void rankViews();

    // After weightViews the best view of a face is at the front, and a face may have an empty
    // list.
    absl::flat_hash_map<std::uint32_t, std::vector<TextureView>> viewsByFace_;
    // Ascending id order matters: the weighting and pruning visit key frames
    // in it.
    std::map<std::int32_t, absl::flat_hash_set<std::uint32_t>> facesByKeyFrame_;
    // For each vertex, the vertices it shares a triangle with, itself included.
    absl::flat_hash_map<std::uint32_t, VertexSet> adjacency_;
    VertexSet region_;
    VertexSet frontier_;
    VertexSet nextFrontier_;
    // Result of the current pass and, while rings spread, also the record of visited vertices, so
    // it must be cleared before each pass.
    absl::flat_hash_map<std::uint32_t, float> weights_;
    const std::vector<std::array<std::uint64_t, 3>>* triangles_ = nullptr;
};

void UVMapperImpl::buildAdjacency(const isoOctree::IsoSurface& surface) {
    adjacency_.clear();
    for (const auto& t : surface.triangles) {
        for (int i = 0; i < 3; ++i) {
            // Inserting the vertex itself does no harm: it is in its own region, so it makes no
            // border, and it already has a weight when its neighbours are visited.
            VertexSet& set = adjacency_[static_cast<std::uint32_t>(t[i])];
            for (int j = 0; j < 3; ++j)
                set.insert(static_cast<std::uint32_t>(t[j]));
        }
    }
}

template <class Weight>
void UVMapperImpl::spreadRings(int rings, const VertexSet& allowed, Weight weight) {
    // The ring after the last one is collected but gets no weight here; the callers give the
    // vertices left over their default.
    for (int ring = 0; ring < rings && !frontier_.empty(); ++ring) {
        const float w = weight(ring);
        for (const std::uint32_t v : frontier_)
            weights_[v] = w;
        nextFrontier_.clear();
        for (const std::uint32_t v : frontier_) {
            const auto it = adjacency_.find(v);
            if (it == adjacency_.end())
                continue;
            for (const std::uint32_t n : it->second) {
                if (!weights_.contains(n) && !frontier_.contains(n) && allowed.contains(n))
                    nextFrontier_.insert(n);
            }
        }
        // Swapping keeps the storage of both sets for the next ring.
        std::swap(frontier_, nextFrontier_);
    }
}

// With vertex weights of 0, 0.2 and 0.2 the mean is about 0.133, so a score of 0.6 falls to 0.08.
// A face whose vertices all weigh 0 loses the view when weightViews drops empty scores.
void UVMapperImpl::rescale(std::int32_t keyFrame, const absl::flat_hash_set<std::uint32_t>& faces) {
    for (const std::uint32_t face : faces) {
        const auto vertices = faceVertices(face);
        double mean = 0.0;
        for (const std::uint32_t v : vertices) {
            const auto it = weights_.find(v);
            mean += static_cast<double>(it == weights_.end() ? 0.0f : it->second) / 3.0;
        }
        for (TextureView& view : viewsByFace_[face]) {
            if (view.keyFrameId == keyFrame)
                view.score *= static_cast<float>(mean);
        }
    }
}

// Lowers a key frame's scores towards the edge of the area it covers: 0 on the edge, then 0.2,
// 0.4, 0.6 and 0.8, and 1 further inside.
void UVMapperImpl::borderWeights(const absl::flat_hash_set<std::uint32_t>& faces) {
    region_.clear();
    for (const std::uint32_t face : faces) {
        for (const std::uint32_t v : faceVertices(face))
            region_.insert(v);
    }
    frontier_.clear();
    for (const std::uint32_t v : region_) {
        // An edge vertex has a neighbour the key frame does not cover. The open rim of the mesh is
        // no edge in this sense, and a key frame covering everything keeps full weight throughout.
        for (const std::uint32_t n : adjacency_[v]) {
            if (!region_.contains(n)) {
                frontier_.insert(v);
                break;
            }
        }
    }
    weights_.clear();
    spreadRings(kBorderRings, region_, [](int ring) {
        return static_cast<float>(ring) / static_cast<float>(kBorderRings);
    });
    // Leaves the ring weights alone and fills in only the vertices the rings did not reach.
    for (const std::uint32_t v : region_)
        weights_.try_emplace(v, 1.0f);
}

// Favours a key frame on and next to the faces it already wins: their vertices weigh 1, the next
// ring 0.5 and the rest 0. A key frame that wins no face gets 0 everywhere and so loses all its
// views.
void UVMapperImpl::coherenceWeights(std::int32_t keyFrame,
                                    const absl::flat_hash_set<std::uint32_t>& faces) {
    region_.clear();
    frontier_.clear();
    for (const std::uint32_t face : faces) {
        const auto vertices = faceVertices(face);
        const std::vector<TextureView>& views = viewsByFace_[face];
        // Relies on the views being sorted. The second loop of weightViews changes scores without
        // sorting again, so each key frame is judged by the same ranking, whatever was rescaled
        // before it.
        const bool won = !views.empty() && views.front().keyFrameId == keyFrame;
        for (const std::uint32_t v : vertices) {
            region_.insert(v);
            if (won)
                frontier_.insert(v);
        }
    }
    weights_.clear();
    spreadRings(kCoherenceRings, region_, [](int ring) { return 1.0f - 0.5f * ring; });
    for (const std::uint32_t v : region_)
        weights_.try_emplace(v, 0.0f);
}

void UVMapperImpl::rankViews() {
    for (auto& entry : viewsByFace_) {
        // The sort is not stable, so views with equal scores may end up in either order.
        std::sort(entry.second.begin(), entry.second.end(),
                  [](const TextureView& a, const TextureView& b) { return a.score > b.score; });
    }
}

void UVMapperImpl::weightViews(const isoOctree::IsoSurface& surface) {
    triangles_ = &surface.triangles;
    // A face the surface does not have cannot be weighted or drawn.
    const std::size_t faceCount = surface.triangles.size();
    for (auto it = viewsByFace_.begin(); it != viewsByFace_.end();) {
        // Erasing returns no iterator here, so the iterator has to step on before its element
        // goes.
        if (it->first >= faceCount)
            viewsByFace_.erase(it++);
        else
            ++it;
    }
    facesByKeyFrame_.clear();
    buildAdjacency(surface);
    for (const auto& entry : viewsByFace_) {
        for (const TextureView& view : entry.second)
            facesByKeyFrame_[view.keyFrameId].insert(entry.first);
    }

    // The border pass has to come first and be ranked, because the coherence pass asks which key
    // frame is at the front of each face.
    for (const auto& entry : facesByKeyFrame_) {
        borderWeights(entry.second);
        rescale(entry.first, entry.second);
    }
    rankViews();
    for (const auto& entry : facesByKeyFrame_) {
        coherenceWeights(entry.first, entry.second);
        rescale(entry.first, entry.second);
    }
    rankViews();
    for (auto& entry : viewsByFace_) {
        std::vector<TextureView>& views = entry.second;
        // With the lists sorted in descending order, all views without a positive score are at the
        // end. The remaining scores are not scaled to sum to 1.
        while (!views.empty() && views.back().score <= 0.0f)
            views.pop_back();
    }
    // The surface belongs to the caller and may be gone after this call.
    triangles_ = nullptr;
}

// Takes out one key frame per round and counts the wins anew, since its faces pass to their next
// best views. Needs the groups built by weightViews.
void UVMapperImpl::pruneKeyFrames(std::int32_t targetCount, std::vector<std::int32_t>& removed) {
    removed.clear();
    // The signed 64-bit comparison keeps a negative target from turning into a huge unsigned one.
    while (static_cast<std::int64_t>(targetCount) <
           static_cast<std::int64_t>(facesByKeyFrame_.size())) {
        std::int32_t choice = 0;
        std::size_t fewest = 0;
        for (const auto& entry : facesByKeyFrame_) {
            std::size_t won = 0;
            for (const std::uint32_t face : entry.second) {
                const auto it = viewsByFace_.find(face);
                if (it != viewsByFace_.end() && !it->second.empty() &&
                    it->second.front().keyFrameId == entry.first)
                    ++won;
            }
            // Id 0 stands for no choice yet, so real key frames need other ids. On a tie the
            // lowest id is chosen.
            if (choice == 0 || won < fewest) {
                choice = entry.first;
                fewest = won;
            }
        }
        if (choice == 0)
            break;
        // The key frames with the lowest and highest ids are never removed, and pruning ends when
        // one of them has the fewest wins. With ids 3, 5 and 8 and a target of 2, wins of 10, 2
        // and 7 remove 5, but wins of 1, 2 and 7 remove nothing, so the target can be missed.
        if (choice == facesByKeyFrame_.begin()->first || choice == facesByKeyFrame_.rbegin()->first)
            break;
        for (const std::uint32_t face : facesByKeyFrame_[choice]) {
            auto it = viewsByFace_.find(face);
            if (it == viewsByFace_.end())
                continue;
            std::vector<TextureView>& views = it->second;
            // Removal keeps the order of the other views, so the front one is still the best and
            // no new ranking is needed.
            views.erase(
                std::remove_if(views.begin(), views.end(),
                               [&](const TextureView& v) { return v.keyFrameId == choice; }),
                views.end());
        }
        facesByKeyFrame_.erase(choice);
        removed.push_back(choice);
    }
}

}  // namespace

std::unique_ptr<UVMapper> createUVMapper() {
    return std::make_unique<UVMapperImpl>();
}

}  // namespace reconstruction
