#ifndef TAVIREL_TRACKING_STATUS_HPP
#define TAVIREL_TRACKING_STATUS_HPP

namespace tavirel {

// Tracking state of an output as the host sees it.
enum class TrackingStatus {
    // Initialising: no trustworthy pose yet.
    INIT = 0,
    // Tracking normally.
    TRACKING = 1,
    // Tracking was lost; the pose is unreliable until tracking resumes.
    LOST_TRACKING = 2,
};

}  // namespace tavirel

#endif
