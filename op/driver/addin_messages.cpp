#include "op/driver/addin_messages.h"

namespace cv_op {

const std::vector<AddinMessageEntry>& addinMessageTable() {
    static const std::vector<AddinMessageEntry> table = {
        {"addinMsgResourceSaved", "资源保存成功", "Resources saved"},
        {"addinMsgMaterialSaved", "素材文件及资源保存成功！", "Material and resources saved"},
        {"addinMsgStddocSaved", "标准答案保存成功", "Standard answer saved"},
        {"addinMsgStddocReset", "标准答案重置成功", "Standard answer reset"},
        {"addinMsgAnswerSaved", "作答文件保存成功", "Answer file saved"},
        {"addinMsgSaveFailed", "保存失败", "Save failed"},
        {"addinMsgFileTooLarge", "上传资源大小超过10M，请删减后重新上传", "Resource exceeds 10M"},
        {"addinMsgVdiskUnavailable", "虚拟盘符路径无效。", "Virtual drive path invalid"},
    };
    return table;
}

std::string addinMessageText(const std::string& key) {
    for (const AddinMessageEntry& e : addinMessageTable()) {
        if (key == e.key) return e.zh;
    }
    return std::string();
}

} // namespace cv_op
