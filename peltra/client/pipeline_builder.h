// Builds the sensor client's pipeline (bridge with its calibration tables,
// spatial outlier filter, optional elevation interpolator, frame assembler)
// from a configuration. The live client and offline processing of captures
// share it, so both process datagrams the same way.
#pragma once

#include <memory>
#include <utility>

#include "core/error.h"
#include "peltra/client/peltra_config.h"
#include "peltra/pipeline/frame_assembler.h"
#include "peltra/pipeline/points_pipeline.h"

namespace halvex::peltra {

struct BuiltPipeline {
  std::unique_ptr<PointsPipeline> pipeline;
  FrameReader reader;
};

// Loads the calibration files the configuration names (errors name them).
// The reader takes frames through the hand-over asked for.
Result<BuiltPipeline> build_points_pipeline(const PeltraConfig& config, BatchReceiver input,
                                            FrameHandover handover = FrameHandover::latest_frame());

}  // namespace halvex::peltra
