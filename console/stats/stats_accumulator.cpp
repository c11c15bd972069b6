#include "console/stats/stats_accumulator.h"

namespace cv_mivo {

void fillPointDrawCounts(StatsAccumulator& acc) {
    for (auto& entry : acc.questionStats) {
        QuestionStat& stat = entry.second;
        if (stat.isPoint)
            stat.drawCount = acc.drawCounts.value(stat.parentId, 0);
    }
}

} // namespace cv_mivo
