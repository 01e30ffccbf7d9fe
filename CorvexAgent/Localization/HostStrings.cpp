// The HostStrings string set: each row is a catalogue key (the Simplified-Chinese text) with its texts in
// English, Traditional Chinese, Japanese, Korean, German, French and Spanish, in that order.
// Keep every placeholder ("%@", "%d", "%.1f") of a key in every language, in the same order.
// French texts use a no-break space (U+00A0) before ":", ";", "?" and "!" and inside « ».
// clang-format off

#include "CorvexAgent/Localization/HostStrings.h"

namespace HostStrings {

namespace {

const StringRow kRows[] = {
    {"无法采集画面（%@）",
     {"Screen capture failed (%@)",
      "無法擷取畫面（%@）",
      "画面をキャプチャできませんでした（%@）",
      "화면 캡처 실패(%@)",
      "Bildschirmaufnahme fehlgeschlagen (%@)",
      "Échec de la capture d’écran (%@)",
      "Error de captura de pantalla (%@)"}},
    {"没有已连接的设备",
     {"No device is connected",
      "沒有已連線的裝置",
      "接続中のデバイスはありません",
      "연결된 기기가 없습니다",
      "Kein Gerät verbunden",
      "Aucun appareil n’est connecté",
      "No hay ningún dispositivo conectado"}},
    {"Orvane 显示器",
     {"Orvane Display",
      "Orvane 顯示器",
      "Orvane ディスプレイ",
      "Orvane 디스플레이",
      "Orvane-Display",
      "Écran Orvane",
      "Pantalla de Orvane"}},
    {"Orvane 全屏显示器",
     {"Orvane Fullscreen Display",
      "Orvane 全螢幕顯示器",
      "Orvane フルスクリーンディスプレイ",
      "Orvane 전체 화면 디스플레이",
      "Orvane-Vollbild-Display",
      "Écran plein écran Orvane",
      "Pantalla completa de Orvane"}},
    {"这台设备首次请求控制你的 Mac。仅在你本人发起连接且认得这台设备时，才点“信任并连接”。\n\n设备标识：%@…",
     {"This device is asking to control your computer for the first time. Click “Trust and Connect” only if you started the connection and recognize the device.\n\nDevice ID: %@…",
      "這台裝置首次請求控制你的電腦。僅在你本人發起連線且認得這台裝置時，才點「信任並連線」。\n\n裝置識別碼：%@…",
      "このデバイスが初めてあなたのコンピュータの操作を要求しています。ご自身で接続を開始し、このデバイスに見覚えがある場合にのみ「信頼して接続」をクリックしてください。\n\nデバイス ID：%@…",
      "이 기기가 처음으로 컴퓨터 제어를 요청하고 있습니다. 직접 연결을 시작했고 이 기기를 알아볼 수 있는 경우에만 ‘신뢰 및 연결’을 클릭하세요.\n\n기기 ID: %@…",
      "Dieses Gerät möchte deinen Computer zum ersten Mal steuern. Klicke nur auf „Vertrauen und verbinden“, wenn du die Verbindung selbst gestartet hast und das Gerät kennst.\n\nGeräte-ID: %@…",
      "Cet appareil demande à contrôler votre ordinateur pour la première fois. Cliquez sur « Faire confiance et se connecter » uniquement si vous avez lancé la connexion et reconnaissez l’appareil.\n\nIdentifiant de l’appareil : %@…",
      "Este dispositivo solicita controlar tu ordenador por primera vez. Haz clic en “Confiar y conectar” solo si iniciaste la conexión y reconoces el dispositivo.\n\nID del dispositivo: %@…"},
     "这台设备首次请求控制你的电脑。仅在你本人发起连接且认得这台设备时，才点“信任并连接”。\n\n设备标识：%@…"},
    {"这台已配对设备的身份密钥已更改。只有在你刚刚重新配对了这台设备时，才点“信任并连接”。\n\n设备标识：%@…",
     {"The identity key of this paired device has changed. Click “Trust and Connect” only if you just paired this device again.\n\nDevice ID: %@…",
      "這台已配對裝置的身分金鑰已變更。只有在你剛剛重新配對了這台裝置時，才點「信任並連線」。\n\n裝置識別碼：%@…",
      "このペアリング済みデバイスの識別キーが変更されました。このデバイスをペアリングし直したばかりの場合にのみ「信頼して接続」をクリックしてください。\n\nデバイス ID：%@…",
      "이 페어링된 기기의 식별 키가 변경되었습니다. 방금 이 기기를 다시 페어링한 경우에만 ‘신뢰 및 연결’을 클릭하세요.\n\n기기 ID: %@…",
      "Der Identitätsschlüssel dieses gekoppelten Geräts hat sich geändert. Klicke nur auf „Vertrauen und verbinden“, wenn du dieses Gerät gerade neu gekoppelt hast.\n\nGeräte-ID: %@…",
      "La clé d’identité de cet appareil appairé a changé. Cliquez sur « Faire confiance et se connecter » uniquement si vous venez d’appairer à nouveau cet appareil.\n\nIdentifiant de l’appareil : %@…",
      "La clave de identidad de este dispositivo emparejado ha cambiado. Haz clic en “Confiar y conectar” solo si acabas de volver a emparejar este dispositivo.\n\nID del dispositivo: %@…"}},
    {"无法启动视频编码器（%@）",
     {"The video encoder could not start (%@)",
      "無法啟動視訊編碼器（%@）",
      "ビデオエンコーダを起動できませんでした（%@）",
      "비디오 인코더를 시작할 수 없습니다(%@)",
      "Der Video-Encoder konnte nicht starten (%@)",
      "Le codeur vidéo n’a pas pu démarrer (%@)",
      "No se pudo iniciar el codificador de vídeo (%@)"}},
};

}  // namespace

const TableSet& tables() {
    static const TableSet set = makeTableSet(kRows);
    return set;
}

std::span<const StringRow> rows() { return kRows; }

}  // namespace HostStrings
