// The fields of every record of the sensor client's configuration, each
// listed once with its member: the JSON reader takes the keys it accepts
// from these lists and reads through the members, and the configuration's
// text form writes them, in this order.
#pragma once

#include <string_view>
#include <tuple>

#include "peltra/client/peltra_config.h"

namespace halvex::peltra::config_fields {

// Field pairs a JSON key with a pointer to a member. The member may itself be a record, such as
// PeltraConfig::receiver, which lets a reader recurse into nested records through the same lists.
template <typename Record, typename Member>
struct Field {
  // The key read and written for this member; in every list here it is spelled like the member.
  std::string_view name;
  // Applied as record.*member, so one Field both reads into and writes out of any instance of
  // Record.
  Member Record::*member;
};

// Deduces Record and Member from the pointer to member, so the lists need no template arguments.
// Being constexpr, it lets the lists below be static constexpr tuples.
template <typename Record, typename Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
  return {name, member};
}

// Fields<R>::name names the record in errors ("expected struct {}"),
// Fields<R>::list holds its fields in declaration order.
template <typename Record>
struct Fields;

// Holds for any type with a Fields specialization that has a `list`: nested records such as
// MulticastReceiverConfig satisfy it and plain values such as bool do not, so generic code can
// choose between recursing and reading a value.
template <typename T>
concept ConfigRecord = requires {
  Fields<T>::list;
};

// Calls visit once per Field, in list order. Because each Field has its own type, visit has to be
// generic, for example a lambda taking const auto&.
template <ConfigRecord Record, typename Visit>
void for_each_field(Visit&& visit) {
  // The comma fold runs the calls left to right, so the visiting order is the declaration order of
  // the list.
  std::apply([&](const auto&... f) { (visit(f), ...); }, Fields<Record>::list);
}

// Names in a list have to be distinct: a lookup by name that takes the first match never reaches a
// later duplicate.
template <>
struct Fields<MulticastReceiverConfig> {
  using R = MulticastReceiverConfig;
  // Used only in messages such as "expected struct MulticastReceiverConfig".
  static constexpr std::string_view name = "MulticastReceiverConfig";
  static constexpr auto list = std::tuple{field("bind_addr", &R::bind_addr), field("group_addr", &R::group_addr),
                                          field("interface_addr", &R::interface_addr)};
};

template <>
struct Fields<ReceiverConfig> {
  using R = ReceiverConfig;
  static constexpr std::string_view name = "ReceiverConfig";
  // "multicast" holds a whole nested record, described by Fields<MulticastReceiverConfig> above.
  static constexpr auto list = std::tuple{field("multicast", &R::multicast),
                                          field("batch_size", &R::batch_size),
                                          field("recv_buffer_size", &R::recv_buffer_size),
                                          field("channel_capacity", &R::channel_capacity),
                                          field("use_msg_timestamp", &R::use_msg_timestamp),
                                          field("peaks_per_frame", &R::peaks_per_frame)};
};

template <>
struct Fields<DspConfig> {
  using R = DspConfig;
  static constexpr std::string_view name = "DspConfig";
  // peaks_per_frame is also a key of ReceiverConfig; each record reads its own copy, and setting
  // one does not set the other.
  static constexpr auto list = std::tuple{field("peaks_per_frame", &R::peaks_per_frame),
                                          field("pfa", &R::pfa),
                                          field("iq_mask", &R::iq_mask),
                                          field("vel_corr_file", &R::vel_corr_file),
                                          field("vel_corr_factor", &R::vel_corr_factor),
                                          field("refl_scale_file", &R::refl_scale_file),
                                          field("bandwidth_hz", &R::bandwidth_hz),
                                          field("elevation_fov_deg", &R::elevation_fov_deg),
                                          field("force_positive_range", &R::force_positive_range),
                                          field("discard_first_n_peaks", &R::discard_first_n_peaks)};
};

template <>
struct Fields<BoundsConfig> {
  using R = BoundsConfig;
  static constexpr std::string_view name = "BoundsConfig";
  // Bounds are listed as min/max pairs; nothing in these lists checks that a min lies below its
  // max.
  static constexpr auto list = std::tuple{field("range_min", &R::range_min),
                                          field("range_max", &R::range_max),
                                          field("doppler_min", &R::doppler_min),
                                          field("doppler_max", &R::doppler_max),
                                          field("azimuth_deg_min", &R::azimuth_deg_min),
                                          field("azimuth_deg_max", &R::azimuth_deg_max),
                                          field("elevation_deg_min", &R::elevation_deg_min),
                                          field("elevation_deg_max", &R::elevation_deg_max)};
};

template <>
struct Fields<SpatialOutlierConfig> {
  using R = SpatialOutlierConfig;
  static constexpr std::string_view name = "SpatialOutlierConfig";
  // range_threshold and doppler_threshold also appear in ElevationInterpConfig as members of a
  // different record, so the same key can mean different things in different sections.
  static constexpr auto list =
      std::tuple{field("range_threshold", &R::range_threshold), field("doppler_threshold", &R::doppler_threshold),
                 field("min_neighbors", &R::min_neighbors)};
};

template <>
struct Fields<ElevationInterpConfig> {
  using R = ElevationInterpConfig;
  static constexpr std::string_view name = "ElevationInterpConfig";
  static constexpr auto list =
      std::tuple{field("range_threshold", &R::range_threshold), field("doppler_threshold", &R::doppler_threshold),
                 field("missing_elevations", &R::missing_elevations)};
};

template <>
struct Fields<MirrorConfig> {
  using R = MirrorConfig;
  static constexpr std::string_view name = "MirrorConfig";
  // Any key may be left out of a document; a reader that stores only through these members leaves
  // an unlisted member at its default.
  static constexpr auto list =
      std::tuple{field("enabled", &R::enabled), field("group_addr", &R::group_addr), field("bind_addr", &R::bind_addr)};
};

template <>
struct Fields<FrameAssemblerConfig> {
  using R = FrameAssemblerConfig;
  static constexpr std::string_view name = "FrameAssemblerConfig";
  // A list with one field is still a tuple, so for_each_field handles it like the others.
  static constexpr auto list = std::tuple{field("filter_invalid_points", &R::filter_invalid_points)};
};

template <>
struct Fields<EvalConfig> {
  using R = EvalConfig;
  static constexpr std::string_view name = "EvalConfig";
  // report_dir is read as a plain string; no check here that the directory exists.
  static constexpr auto list = std::tuple{field("enabled", &R::enabled), field("report_dir", &R::report_dir)};
};

template <>
struct Fields<SdlConfig> {
  using R = SdlConfig;
  static constexpr std::string_view name = "SdlConfig";
  // The order here fixes the order of the text form: target_addr, then timeout_sec, then
  // max_retries.
  static constexpr auto list = std::tuple{field("target_addr", &R::target_addr), field("timeout_sec", &R::timeout_sec),
                                          field("max_retries", &R::max_retries)};
};

template <>
struct Fields<PeltraConfig> {
  using R = PeltraConfig;
  static constexpr std::string_view name = "PeltraConfig";
  // The root record: its keys are the top-level section names of the configuration, and a
  // section's key can differ from its record's name, as spatial_filter shows.
  static constexpr auto list = std::tuple{field("receiver", &R::receiver),
                                          field("dsp", &R::dsp),
                                          field("bounds", &R::bounds),
                                          field("spatial_filter", &R::spatial_filter),
                                          field("elevation_interp", &R::elevation_interp),
                                          field("mirror", &R::mirror),
                                          field("frame_assembler", &R::frame_assembler),
                                          field("eval", &R::eval),
                                          field("sdl", &R::sdl)};
};

}  // namespace halvex::peltra::config_fields
