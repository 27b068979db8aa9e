export type Lang = 'en' | 'ru';

const en = {
  home: 'Home',
  locations: 'Locations',
  settings: 'Settings',
  off: 'Not protected',
  connecting: 'Connecting',
  searching: 'Finding the best connection…',
  on: 'Protected',
  err: 'Connection error',
  connect: 'Connect',
  disconnect: 'Disconnect',
  tapToConnect: 'Press to turn protection on',
  protectedHint: 'Your traffic goes through the encrypted tunnel',
  location: 'Location',
  protocol: 'Protocol',
  uptime: 'Online for',
  splitRu: 'Russian sites direct',
  splitRuHint: '.ru sites open without the VPN',
  language: 'Language',
  apiUrl: 'API address',
  resetDevice: 'Reset device',
  resetHint: 'New session and new keys',
  daemonDown: 'corvaned service is not running',
  daemonDownHint:
    'The service ships in the .deb package: install it, then run sudo systemctl start corvaned',
  daemonDownHintMac:
    'The Corvane background service is not installed or is turned off. Open System Settings > General > Login Items and enable Corvane VPN.',
  daemonDownHintWin:
    'The Corvane service is not responding. Press Retry. If that does not help, reinstall the app.',
  svcStarting: 'Service stopped, starting it…',
  svcStartingHint: 'This takes a couple of seconds.',
  retry: 'Retry',
  search: 'Search country',
  advanced: 'Advanced',
  hideAdvanced: 'Hide',
  auto: 'Auto',
  about: 'Corvane VPN for desktop',
  engine: 'Engine',
  pingMs: 'ms',
  killSwitch: 'Block the internet if the tunnel drops',
  killSwitchHint:
    'If protection turns off by itself, no traffic goes around the VPN. The network returns after you reconnect or press “Remove the block”',
  blockedPill: 'Network blocked',
  blockedHint: 'Protection dropped; the internet is closed so nothing goes around the VPN',
  unblock: 'Remove the block',
  blockedConnect: 'Press “Remove the block” first, then connect again.',
  noNetwork: 'No network',
  noNetworkHint: 'Reconnecting… Traffic is not protected until the network is back',
  restoring: 'Restoring the network…',
  apiUnreachable: 'The server is unreachable. Check your internet and try again.',
  daemonDenied: 'No access to the corvaned service',
  daemonDeniedHint:
    'Your user is not in the “corvane” group. Run sudo usermod -aG corvane "$USER", then log out and in again',
  blockedDownHint:
    'The corvaned service stopped while the kill switch keeps the internet closed. Start it with sudo systemctl start corvaned, or remove the block with sudo corvaned unblock',
  unprovedPill: 'Servers not answering',
  unprovedHint: 'None of the servers answers. Corvane keeps trying and connects by itself as soon as one does',
};

export type TextKey = keyof typeof en;

const ru: Record<TextKey, string> = {
  home: 'Главная',
  locations: 'Локации',
  settings: 'Настройки',
  off: 'Не защищено',
  connecting: 'Подключаемся',
  searching: 'Подбираем лучшее соединение…',
  on: 'Под защитой',
  err: 'Ошибка подключения',
  connect: 'Подключить',
  disconnect: 'Отключить',
  tapToConnect: 'Нажмите, чтобы включить защиту',
  protectedHint: 'Трафик идёт через защищённый туннель',
  location: 'Локация',
  protocol: 'Протокол',
  uptime: 'В сети',
  splitRu: 'Российские сайты напрямую',
  splitRuHint: 'Сайты .ru открываются без VPN',
  language: 'Язык',
  apiUrl: 'Адрес API',
  resetDevice: 'Сбросить устройство',
  resetHint: 'Новая сессия и новые ключи',
  daemonDown: 'Служба corvaned не запущена',
  daemonDownHint:
    'Служба входит в пакет .deb: установите его, затем выполните sudo systemctl start corvaned',
  daemonDownHintMac:
    'Фоновая служба Corvane не установлена или отключена. Откройте Системные настройки > Основные > Объекты входа и включите Corvane VPN.',
  daemonDownHintWin:
    'Служба Corvane не отвечает. Нажмите «Повторить». Если не помогает, переустановите приложение.',
  svcStarting: 'Служба остановилась, запускаем…',
  svcStartingHint: 'Это займёт пару секунд.',
  retry: 'Повторить',
  search: 'Поиск страны',
  advanced: 'Дополнительно',
  hideAdvanced: 'Скрыть',
  auto: 'Авто',
  about: 'Corvane VPN для компьютера',
  engine: 'Движок',
  pingMs: 'мс',
  killSwitch: 'Блокировать интернет при обрыве',
  killSwitchHint:
    'Если защита отключится сама, трафик не пойдёт мимо VPN. Сеть вернётся после повторного подключения или кнопки «Снять блокировку»',
  blockedPill: 'Сеть заблокирована',
  blockedHint: 'Защита отключилась, интернет закрыт, чтобы трафик не ушёл мимо VPN',
  unblock: 'Снять блокировку',
  blockedConnect: 'Сначала нажмите «Снять блокировку», затем подключитесь снова.',
  noNetwork: 'Нет сети',
  noNetworkHint: 'Переподключаемся… Пока сеть не вернётся, трафик не защищён',
  restoring: 'Восстанавливаем сеть…',
  apiUnreachable: 'Сервер недоступен. Проверьте интернет и попробуйте ещё раз.',
  daemonDenied: 'Нет доступа к службе corvaned',
  daemonDeniedHint:
    'Ваш пользователь не входит в группу «corvane». Выполните sudo usermod -aG corvane "$USER", затем выйдите из системы и войдите снова',
  blockedDownHint:
    'Служба corvaned остановилась, а блокировка держит интернет закрытым. Запустите её: sudo systemctl start corvaned, или снимите блокировку: sudo corvaned unblock',
  unprovedPill: 'Серверы не отвечают',
  unprovedHint: 'Ни один сервер не отвечает. Corvane продолжает попытки и подключится сам, как только один ответит',
};

const table: Record<Lang, Record<TextKey, string>> = { en, ru };

export function text(lang: Lang, key: TextKey): string {
  return table[lang][key];
}
