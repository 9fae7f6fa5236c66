// Every fixed text of the update log, once. Support staff and other programs read these lines by
// their exact bytes: a text changes here or nowhere. "%s" stands for an operand, as in
// Logger::infof and Logger::errorf.
#pragma once

#include <string_view>

namespace ht::updater::msg {

// The logger itself.
inline constexpr std::string_view kLogOpenFailed = "Failed to open log file:";
inline constexpr std::string_view kLogOpened = "Success init log file";

// The steps of a run, in their order.
inline constexpr std::string_view kBackup = "备份目标文件夹:%s，目标目录%s";
inline constexpr std::string_view kUnzip = "解压压缩包%s,目标目录%s";
inline constexpr std::string_view kTaskkillCommand = "杀死进程命令: taskkill /F /IM harlowin.exe";
inline constexpr std::string_view kTaskkillResult = "执行taskkill结果:%s";
inline constexpr std::string_view kInstall = "正在升级文件中:%s,目标目标%s";
inline constexpr std::string_view kInstallFailed = "升级系统失败:%s";
inline constexpr std::string_view kRollback = "回滚备份文件:%s，到路径:%s";
inline constexpr std::string_view kSucceeded = "升级系统成功";
inline constexpr std::string_view kRestart = "重启软件管家";

// A file that could not be copied, moved or put back.
inline constexpr std::string_view kCopyFailed = "复制文件出错:%s";

// A file the release drops that the install leaves in place: not a regular file below real
// folders of the installation.
inline constexpr std::string_view kRemovalSkipped = "不删除文件:%s";

// A file the release before installed and this one drops, which stays: its content changed since.
inline constexpr std::string_view kKeptChanged = "保留已修改的文件:%s";
// The record of the files the release before installed can't be used: nothing is removed by it.
inline constexpr std::string_view kInstalledFilesUnusable = "已安装文件列表不可用:%s";

// The recovery of a run that was stopped part-way.
inline constexpr std::string_view kRecoverForward = "完成中断的升级:%s，到路径:%s";
inline constexpr std::string_view kRecoverBack = "回滚中断的升级:%s，到路径:%s";
inline constexpr std::string_view kSkippedRecord = "跳过与磁盘不符的日志记录:%s";
inline constexpr std::string_view kOldVersionGone = "旧文件已不在备份中:%s";
inline constexpr std::string_view kNeitherVersion = "文件既非旧版也非新版:%s";

}  // namespace ht::updater::msg
