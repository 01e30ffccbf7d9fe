// The PanelStrings string set: each row is a catalogue key (the Simplified-Chinese text) with its texts in
// English, Traditional Chinese, Japanese, Korean, German, French and Spanish, in that order.
// Keep every placeholder ("%@", "%d", "%.1f") of a key in every language, in the same order.
// French texts use a no-break space (U+00A0) before ":", ";", "?" and "!" and inside « ».
// clang-format off

#include "CorvexAgent/Localization/PanelStrings.h"

namespace PanelStrings {

namespace {

const StringRow kRows[] = {
    {"隐私",
     {"Privacy",
      "隱私權",
      "プライバシー",
      "개인정보 보호",
      "Datenschutz",
      "Confidentialité",
      "Privacidad"}},
    {"共享使用统计与故障报告",
     {"Share usage statistics and fault reports",
      "分享使用統計與錯誤報告",
      "使用状況の統計と不具合レポートを共有",
      "사용 통계 및 오류 보고서 공유",
      "Nutzungsstatistiken und Fehlerberichte teilen",
      "Partager les statistiques d’utilisation et les rapports d’erreurs",
      "Compartir estadísticas de uso e informes de errores"}},
    {"发送时区、使用次数、连接时长和性能数据，帮助改善 Orvane。",
     {"Share your time zone, usage counts, connection time and performance data to help improve Orvane.",
      "傳送時區、使用次數、連線時長和效能資料，協助改善 Orvane。",
      "タイムゾーン、使用回数、接続時間、パフォーマンスデータを送信して、Orvane の改善に役立てます。",
      "시간대, 사용 횟수, 연결 시간 및 성능 데이터를 공유하여 Orvane 개선에 도움을 줍니다.",
      "Teile deine Zeitzone, Nutzungszahlen, Verbindungsdauer und Leistungsdaten, um Orvane zu verbessern.",
      "Partagez votre fuseau horaire, le nombre d’utilisations, la durée de connexion et les données de performances pour aider à améliorer Orvane.",
      "Comparte tu zona horaria, el número de usos, el tiempo de conexión y los datos de rendimiento para ayudar a mejorar Orvane."}},
    {"Mac 版 Orvane",
     {"Orvane for Linux",
      "Linux 版 Orvane",
      "Linux 版 Orvane",
      "Linux용 Orvane",
      "Orvane für Linux",
      "Orvane pour Linux",
      "Orvane para Linux"},
     "Linux 版 Orvane"},
    {"开发版",
     {"Development build",
      "開發版",
      "開発版",
      "개발 빌드",
      "Entwicklungsversion",
      "Version de développement",
      "Versión de desarrollo"}},
    {"%d 帧/秒 · %d 毫秒",
     {"%d fps · %d ms",
      "%d 影格/秒 · %d 毫秒",
      "%d fps · %d ms",
      "%d fps · %d ms",
      "%d fps · %d ms",
      "%d fps · %d ms",
      "%d fps · %d ms"}},
};

}  // namespace

const TableSet& tables() {
    static const TableSet set = makeTableSet(kRows);
    return set;
}

std::span<const StringRow> rows() { return kRows; }

}  // namespace PanelStrings
