/* All of the halvex C ABI. */
#ifndef HALVEX_HALVEX_H
#define HALVEX_HALVEX_H

#include "halvex/capture.h"
#include "halvex/frame_counts.h"
#include "halvex/frame_reader.h"
#include "halvex/log.h"
#include "halvex/motion.h"
#include "halvex/peltra_client.h"
#include "halvex/points_client.h"
#include "halvex/recording.h"
#include "halvex/rig.h"
#include "halvex/udp.h"
#include "halvex/version.h"

#endif /* HALVEX_HALVEX_H */
