#include "CorvexAgent/Common/ReceiveFailureText.h"

namespace ReceiveFailureText {

const char* key(IncomingTransfer::Reason reason, const char* incompleteKey) {
    switch (reason) {
    case IncomingTransfer::Reason::diskFull:
        return "接收失败：%@ 磁盘空间不足";
    case IncomingTransfer::Reason::nameNotAllowed:
        return "接收失败：%@ 文件名不可用";
    case IncomingTransfer::Reason::folderNotWritable:
        return "接收失败：%@ 无法写入下载文件夹";
    case IncomingTransfer::Reason::incomplete:
        break;
    }
    return incompleteKey;
}

}  // namespace ReceiveFailureText
