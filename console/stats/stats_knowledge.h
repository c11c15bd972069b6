// The report's knowledge list: per knowledge point the share of the marks obtained, overall and
// per question type, and the spread of the students' own shares (variance, deviation).
#pragma once

#include "console/stats/stats_accumulator.h"

#include <QJsonArray>

namespace cv_mivo {

// One row per knowledge point, ascending by id in natural order.
QJsonArray buildKnowledgeList(const StatsAccumulator& acc);

} // namespace cv_mivo
