<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
<context>
    <name>AppSession</name>
    <message>
        <location filename="AppSession.qml" line="18"/>
        <source>SCAN QR CODE</source>
        <translation>QR 코드 스캔</translation>
    </message>
    <message>
        <location filename="AppSession.qml" line="24"/>
        <source>Please scan the QR code with your &lt;b&gt;Tin&lt;/b&gt;drel™ Authenticator App</source>
        <translation>&lt;b&gt;Tin&lt;/b&gt;drel™ Authenticator 앱으로 QR 코드를 스캔하세요</translation>
    </message>
    <message>
        <location filename="AppSession.qml" line="60"/>
        <source>Don&apos;t have the &lt;b&gt;Tin&lt;/b&gt;drel™ Authenticator App installed?</source>
        <translation>&lt;b&gt;Tin&lt;/b&gt;drel™ Authenticator 앱이 설치되어 있지 않으신가요?</translation>
    </message>
    <message>
        <location filename="AppSession.qml" line="81"/>
        <source>Cancel</source>
        <translation>취소</translation>
    </message>
</context>
<context>
    <name>AuthMethod</name>
    <message>
        <location filename="AuthMethod.qml" line="12"/>
        <source>&lt;b&gt;AUTHENTICATION METHOD&lt;/b&gt;</source>
        <translation>&lt;b&gt;인증 방법&lt;/b&gt;</translation>
    </message>
    <message>
        <location filename="AuthMethod.qml" line="18"/>
        <source>Please select your authentication method</source>
        <translation>인증 방법을 선택하세요</translation>
    </message>
    <message>
        <location filename="AuthMethod.qml" line="34"/>
        <source>FIDO2 Key</source>
        <translation>FIDO2 키</translation>
    </message>
    <message>
        <location filename="AuthMethod.qml" line="43"/>
        <source>Mobile App</source>
        <translation>모바일 앱</translation>
    </message>
    <message>
        <location filename="AuthMethod.qml" line="52"/>
        <source>External SSO</source>
        <translation>외부 SSO</translation>
    </message>
</context>
<context>
    <name>Connected</name>
    <message>
        <location filename="Connected.qml" line="53"/>
        <source>CONNECTION STATUS</source>
        <translation>연결 상태</translation>
    </message>
    <message>
        <location filename="Connected.qml" line="60"/>
        <source>Current Network</source>
        <translation>현재 네트워크</translation>
    </message>
    <message>
        <location filename="Connected.qml" line="66"/>
        <source>Peer Connections</source>
        <translation>피어 연결</translation>
    </message>
    <message>
        <location filename="Connected.qml" line="68"/>
        <source>%1 active / %2 inactive</source>
        <translation>활성 %1 / 비활성 %2</translation>
    </message>
    <message>
        <location filename="Connected.qml" line="75"/>
        <source>Connection Time</source>
        <translation>연결 시간</translation>
    </message>
    <message>
        <location filename="Connected.qml" line="84"/>
        <source>Logs</source>
        <translation>로그</translation>
    </message>
    <message>
        <location filename="Connected.qml" line="89"/>
        <source>Disconnect</source>
        <translation>연결 끊기</translation>
    </message>
    <message>
        <location filename="Connected.qml" line="94"/>
        <source>Launch Orchestrator</source>
        <translation>오케스트레이터 열기</translation>
    </message>
</context>
<context>
    <name>Connecting</name>
    <message>
        <location filename="Connecting.qml" line="13"/>
        <source>CONNECTING TO NETWORK</source>
        <translation>네트워크에 연결하는 중</translation>
    </message>
    <message>
        <location filename="Connecting.qml" line="30"/>
        <source>Logs</source>
        <translation>로그</translation>
    </message>
    <message>
        <location filename="Connecting.qml" line="35"/>
        <source>Disconnect</source>
        <translation>연결 끊기</translation>
    </message>
</context>
<context>
    <name>ExtensionInstallCheck</name>
    <message>
        <location filename="../../platform/app/src/extensioninstallcheck.cpp" line="85"/>
        <source>The node program %1 is not installed. An administrator installs it owned by root, with the capability it needs:</source>
        <translation>노드 프로그램 %1이(가) 설치되어 있지 않습니다. 관리자가 root 소유로, 필요한 권한(capability)과 함께 설치해야 합니다:</translation>
    </message>
    <message>
        <location filename="../../platform/app/src/extensioninstallcheck.cpp" line="98"/>
        <source>%1 is not a program that you can run. An administrator installs it with:</source>
        <translation>%1은(는) 실행할 수 있는 프로그램이 아닙니다. 관리자가 다음 명령으로 설치해야 합니다:</translation>
    </message>
    <message>
        <location filename="../../platform/app/src/extensioninstallcheck.cpp" line="104"/>
        <source>The node program %1 belongs to user id %2, not to root. A program that gains network rights must belong to root. An administrator fixes it with:</source>
        <translation>노드 프로그램 %1의 소유자가 root가 아니라 사용자 ID %2입니다. 네트워크 권한을 얻는 프로그램은 root 소유여야 합니다. 관리자가 다음 명령으로 고칠 수 있습니다:</translation>
    </message>
    <message>
        <location filename="../../platform/app/src/extensioninstallcheck.cpp" line="112"/>
        <source>The node program %1 may be changed by users other than root (mode %2). An administrator fixes it with:</source>
        <translation>노드 프로그램 %1을(를) root가 아닌 사용자도 변경할 수 있습니다(모드 %2). 관리자가 다음 명령으로 고칠 수 있습니다:</translation>
    </message>
    <message>
        <location filename="../../platform/app/src/extensioninstallcheck.cpp" line="120"/>
        <source>The folder %1 above the node program may be changed by users other than root, who could then replace the program. Install it in a folder that only root can change, such as /usr/local/bin.</source>
        <translation>노드 프로그램이 들어 있는 폴더 %1을(를) root가 아닌 사용자도 변경할 수 있어, 그 사용자가 프로그램을 바꿔 놓을 수 있습니다. /usr/local/bin처럼 root만 변경할 수 있는 폴더에 설치하세요.</translation>
    </message>
    <message>
        <location filename="../../platform/app/src/extensioninstallcheck.cpp" line="130"/>
        <source>The node program %1 lacks the file capability cap_net_admin, which lets it set up its tunnel interface without running as root. An administrator adds it with:</source>
        <translation>노드 프로그램 %1에 파일 권한(capability) cap_net_admin이 없습니다. 이 권한이 있어야 root로 실행하지 않고도 터널 인터페이스를 설정할 수 있습니다. 관리자가 다음 명령으로 추가할 수 있습니다:</translation>
    </message>
    <message>
        <location filename="../../platform/app/src/extensioninstallcheck.cpp" line="138"/>
        <source>The node program %1 lies on a file system mounted with nosuid, where file capabilities have no effect. Install it on another file system, such as under /usr/local/bin.</source>
        <translation>노드 프로그램 %1이(가) nosuid로 마운트된 파일 시스템에 있어 파일 권한(capability)이 적용되지 않습니다. /usr/local/bin 아래처럼 다른 파일 시스템에 설치하세요.</translation>
    </message>
    <message>
        <location filename="../../platform/app/src/extensioninstallcheck.cpp" line="145"/>
        <source>This app runs with no_new_privs set (for example inside a sandbox), so the programs it starts cannot gain the capability cap_net_admin. Start the app outside that sandbox.</source>
        <translation>이 앱이 no_new_privs가 설정된 상태(예: 샌드박스 안)에서 실행되고 있어, 앱이 시작하는 프로그램이 cap_net_admin 권한을 얻을 수 없습니다. 샌드박스 밖에서 앱을 시작하세요.</translation>
    </message>
    <message>
        <location filename="../../platform/app/src/extensioninstallcheck.cpp" line="151"/>
        <source>The capability cap_net_admin is not in this session&apos;s bounding set, so the node program cannot gain it. Start the app in a session that keeps it.</source>
        <translation>cap_net_admin 권한이 이 세션의 바운딩 세트(bounding set)에 없어 노드 프로그램이 이 권한을 얻을 수 없습니다. 이 권한이 유지되는 세션에서 앱을 시작하세요.</translation>
    </message>
    <message>
        <location filename="../../platform/app/src/extensioninstallcheck.cpp" line="158"/>
        <source>The tunnel device %1 cannot be opened for reading and writing by you. An administrator allows it (with the mode that udev gives it on a standard system) with:</source>
        <translation>터널 장치 %1을(를) 읽기와 쓰기로 열 수 없습니다. 관리자가 다음 명령으로 허용할 수 있습니다(표준 시스템에서 udev가 부여하는 모드입니다):</translation>
    </message>
</context>
<context>
    <name>FIDO2Pin</name>
    <message>
        <location filename="FIDO2Pin.qml" line="24"/>
        <source>PLEASE ENTER YOUR FIDO2 KEY PIN CODE:</source>
        <translation>FIDO2 키의 PIN 코드를 입력하세요:</translation>
    </message>
    <message>
        <location filename="FIDO2Pin.qml" line="58"/>
        <source>Cancel</source>
        <translation>취소</translation>
    </message>
    <message>
        <location filename="FIDO2Pin.qml" line="63"/>
        <source>OK</source>
        <translation>확인</translation>
    </message>
</context>
<context>
    <name>Invitation</name>
    <message>
        <location filename="../invitation.cpp" line="17"/>
        <source>The file is not a readable invitation. Please choose the invitation file (.tdi) that your network administrator gave you, or ask for a new one.</source>
        <translation>읽을 수 있는 초대 파일이 아닙니다. 네트워크 관리자에게 받은 초대 파일(.tdi)을 선택하거나 새 초대 파일을 요청하세요.</translation>
    </message>
</context>
<context>
    <name>LogView</name>
    <message>
        <location filename="LogView.qml" line="11"/>
        <source>LOGS</source>
        <translation>로그</translation>
    </message>
    <message>
        <location filename="LogView.qml" line="59"/>
        <source>Back</source>
        <translation>뒤로</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <location filename="MainWindow.qml" line="28"/>
        <source>Starting authentication session...</source>
        <translation>인증 세션을 시작하는 중...</translation>
    </message>
    <message>
        <location filename="MainWindow.qml" line="29"/>
        <source>Please authenticate with your biometric in the Tindrel app</source>
        <translation>Tindrel 앱에서 생체 인증을 진행하세요</translation>
    </message>
    <message>
        <location filename="MainWindow.qml" line="30"/>
        <source>Please interact with your authentication key to sign on to the network</source>
        <translation>네트워크에 로그인하려면 인증 키를 터치하세요</translation>
    </message>
    <message>
        <location filename="MainWindow.qml" line="31"/>
        <source>Please interact with your authentication key to create new credentials</source>
        <translation>새 자격 증명을 만들려면 인증 키를 터치하세요</translation>
    </message>
    <message>
        <location filename="MainWindow.qml" line="92"/>
        <source>Version: %1</source>
        <translation>버전: %1</translation>
    </message>
    <message>
        <location filename="MainWindow.qml" line="138"/>
        <source>Initializing...</source>
        <translation>초기화 중...</translation>
    </message>
    <message>
        <location filename="MainWindow.qml" line="159"/>
        <source>Cancel</source>
        <translation>취소</translation>
    </message>
    <message>
        <location filename="MainWindow.qml" line="170"/>
        <source>Error</source>
        <translation>오류</translation>
    </message>
    <message>
        <location filename="MainWindow.qml" line="170"/>
        <source>Warning</source>
        <translation>경고</translation>
    </message>
</context>
<context>
    <name>NetworkList</name>
    <message>
        <location filename="NetworkList.qml" line="42"/>
        <source>You&apos;re about to overwrite the credentials for the network profile named &quot;%1&quot;. This could potentially lock you out from the network. Are you sure?</source>
        <translation>네트워크 프로필 &quot;%1&quot;의 자격 증명을 덮어쓰려고 합니다. 네트워크에 접속하지 못하게 될 수도 있습니다. 계속하시겠습니까?</translation>
    </message>
    <message>
        <location filename="NetworkList.qml" line="73"/>
        <source>Select Network</source>
        <translation>네트워크 선택</translation>
    </message>
    <message>
        <location filename="NetworkList.qml" line="79"/>
        <source>Please select desired &lt;b&gt;Tin&lt;/b&gt;drel™ network</source>
        <translation>사용할 &lt;b&gt;Tin&lt;/b&gt;drel™ 네트워크를 선택하세요</translation>
    </message>
    <message>
        <location filename="NetworkList.qml" line="126"/>
        <source>ADD NEW</source>
        <translation>새로 추가</translation>
    </message>
    <message>
        <location filename="NetworkList.qml" line="131"/>
        <source>DELETE</source>
        <translation>삭제</translation>
    </message>
    <message>
        <location filename="NetworkList.qml" line="141"/>
        <source>Cancel</source>
        <translation>취소</translation>
    </message>
    <message>
        <location filename="NetworkList.qml" line="147"/>
        <source>OK</source>
        <translation>확인</translation>
    </message>
    <message>
        <location filename="NetworkList.qml" line="157"/>
        <source>Please choose invitation file</source>
        <translation>초대 파일을 선택하세요</translation>
    </message>
    <message>
        <location filename="NetworkList.qml" line="158"/>
        <source>Tindrel Invitation Files (*.tdi)</source>
        <translation>Tindrel 초대 파일 (*.tdi)</translation>
    </message>
    <message>
        <location filename="NetworkList.qml" line="165"/>
        <location filename="NetworkList.qml" line="174"/>
        <source>Warning</source>
        <translation>경고</translation>
    </message>
    <message>
        <location filename="NetworkList.qml" line="177"/>
        <source>You&apos;re about to remove the network &quot;%1&quot;, are you sure?</source>
        <translation>네트워크 &quot;%1&quot;을(를) 삭제하려고 합니다. 계속하시겠습니까?</translation>
    </message>
</context>
<context>
    <name>NetworkListItem</name>
    <message>
        <location filename="NetworkListItem.qml" line="102"/>
        <source>Rename</source>
        <translation>이름 바꾸기</translation>
    </message>
    <message>
        <location filename="NetworkListItem.qml" line="106"/>
        <source>Delete</source>
        <translation>삭제</translation>
    </message>
    <message>
        <location filename="NetworkListItem.qml" line="113"/>
        <source>Warning</source>
        <translation>경고</translation>
    </message>
    <message>
        <location filename="NetworkListItem.qml" line="115"/>
        <source>You&apos;re about to remove the network &quot;%1&quot;, are you sure?</source>
        <translation>네트워크 &quot;%1&quot;을(를) 삭제하려고 합니다. 계속하시겠습니까?</translation>
    </message>
</context>
<context>
    <name>NewNetwork</name>
    <message>
        <location filename="NewNetwork.qml" line="22"/>
        <source>PLEASE ENTER THE NAME OF THE NEW NETWORK PROFILE:</source>
        <translation>새 네트워크 프로필의 이름을 입력하세요:</translation>
    </message>
    <message>
        <location filename="NewNetwork.qml" line="55"/>
        <source>Back</source>
        <translation>뒤로</translation>
    </message>
    <message>
        <location filename="NewNetwork.qml" line="60"/>
        <source>Next</source>
        <translation>다음</translation>
    </message>
</context>
<context>
    <name>NodeProcess</name>
    <message>
        <location filename="../nodeprocess.cpp" line="339"/>
        <source>The network background service did not respond. Please try again; if this keeps happening, restart your computer.</source>
        <translation>네트워크 백그라운드 서비스가 응답하지 않습니다. 다시 시도하세요. 문제가 계속되면 컴퓨터를 다시 시작하세요.</translation>
    </message>
    <message>
        <location filename="../nodeprocess.cpp" line="345"/>
        <source>No security key was found. Please plug in your security key and try again.</source>
        <translation>보안 키를 찾을 수 없습니다. 보안 키를 연결한 후 다시 시도하세요.</translation>
    </message>
    <message>
        <location filename="../nodeprocess.cpp" line="348"/>
        <source>The single sign-on tenant name is not valid. Please check the name with your network administrator and try again.</source>
        <translation>SSO 테넌트 이름이 올바르지 않습니다. 네트워크 관리자에게 이름을 확인한 후 다시 시도하세요.</translation>
    </message>
    <message>
        <location filename="../nodeprocess.cpp" line="372"/>
        <source>Background service crashed before it connected</source>
        <translation>백그라운드 서비스가 연결되기 전에 비정상 종료되었습니다</translation>
    </message>
    <message>
        <location filename="../nodeprocess.cpp" line="373"/>
        <source>Background service stopped before it connected (exit status %1)</source>
        <translation>백그라운드 서비스가 연결되기 전에 종료되었습니다(종료 상태 %1)</translation>
    </message>
    <message>
        <location filename="../nodeprocess.cpp" line="460"/>
        <source>Failed to load VPN configurations: %1</source>
        <translation>VPN 구성을 불러오지 못했습니다: %1</translation>
    </message>
    <message>
        <location filename="../nodeprocess.cpp" line="481"/>
        <source>Failed to add VPN configuration: %1</source>
        <translation>VPN 구성을 추가하지 못했습니다: %1</translation>
    </message>
    <message>
        <location filename="../nodeprocess.cpp" line="497"/>
        <source>Failed to start VPN manager: %1</source>
        <translation>VPN 관리자를 시작하지 못했습니다: %1</translation>
    </message>
    <message>
        <location filename="../activationrequestdelegate.cpp" line="21"/>
        <source>Failed to load system extension: %1</source>
        <translation>시스템 확장을 불러오지 못했습니다: %1</translation>
    </message>
    <message>
        <location filename="../activationrequestdelegate.cpp" line="26"/>
        <source>System extension will be activated after the next reboot</source>
        <translation>시스템 확장은 다음에 재부팅한 뒤 활성화됩니다</translation>
    </message>
</context>
<context>
    <name>PeerList</name>
    <message>
        <location filename="PeerList.qml" line="11"/>
        <source>PEER CONNECTIONS</source>
        <translation>피어 연결</translation>
    </message>
    <message>
        <location filename="PeerList.qml" line="75"/>
        <source>Back</source>
        <translation>뒤로</translation>
    </message>
</context>
<context>
    <name>SSOTenant</name>
    <message>
        <location filename="SSOTenant.qml" line="27"/>
        <source>PLEASE ENTER YOUR TINDREL SSO TENANT NAME:</source>
        <translation>TINDREL SSO 테넌트 이름을 입력하세요:</translation>
    </message>
    <message>
        <location filename="SSOTenant.qml" line="108"/>
        <source>Cancel</source>
        <translation>취소</translation>
    </message>
    <message>
        <location filename="SSOTenant.qml" line="113"/>
        <source>OK</source>
        <translation>확인</translation>
    </message>
</context>
<context>
    <name>SystemExtension</name>
    <message>
        <location filename="SystemExtension.qml" line="26"/>
        <source>Waiting for system extension</source>
        <translation>시스템 확장을 기다리는 중</translation>
    </message>
    <message>
        <location filename="SystemExtension.qml" line="27"/>
        <source>Open</source>
        <translation>확장을 활성화하려면</translation>
    </message>
    <message>
        <location filename="SystemExtension.qml" line="28"/>
        <source>Security &amp;amp; Privacy System Preferences</source>
        <translation>시스템 환경설정의 보안 및 개인 정보 보호</translation>
    </message>
    <message>
        <location filename="SystemExtension.qml" line="29"/>
        <source>settings to enable the extension.</source>
        <translation>항목을 여세요.</translation>
    </message>
    <message>
        <location filename="SystemExtension.qml" line="51"/>
        <source>The network background service cannot run yet</source>
        <translation>네트워크 백그라운드 서비스를 아직 실행할 수 없습니다</translation>
    </message>
    <message>
        <location filename="SystemExtension.qml" line="109"/>
        <source>Check again</source>
        <translation>다시 확인</translation>
    </message>
</context>
<context>
    <name>UpdateManager</name>
    <message>
        <location filename="../updatemanager.cpp" line="153"/>
        <source>A newer version (%1) of the Tindrel client is available, do you want to upgrade?</source>
        <translation>Tindrel 클라이언트의 새 버전(%1)이 있습니다. 업그레이드하시겠습니까?</translation>
    </message>
    <message>
        <location filename="../updatemanager.cpp" line="176"/>
        <source>Downloading update...</source>
        <translation>업데이트를 내려받는 중...</translation>
    </message>
    <message>
        <location filename="../updatemanager.cpp" line="236"/>
        <source>Failed to launch installer</source>
        <translation>설치 프로그램을 실행하지 못했습니다</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <location filename="main.qml" line="120"/>
        <source>Registering credentials with the network...</source>
        <translation>네트워크에 자격 증명을 등록하는 중...</translation>
    </message>
    <message>
        <location filename="main.qml" line="199"/>
        <source>Starting network background service...</source>
        <translation>네트워크 백그라운드 서비스를 시작하는 중...</translation>
    </message>
    <message>
        <location filename="main.qml" line="215"/>
        <source>Ignored a sign-in that does not belong to this sign-on. Please finish signing in in your browser.</source>
        <translation>이 로그인에 속하지 않는 로그인 응답을 무시했습니다. 브라우저에서 로그인을 완료하세요.</translation>
    </message>
    <message>
        <location filename="main.qml" line="311"/>
        <source>Connected to %1</source>
        <translation>%1에 연결됨</translation>
    </message>
    <message>
        <location filename="main.qml" line="327"/>
        <source>Open Tindrel</source>
        <translation>Tindrel 열기</translation>
    </message>
    <message>
        <location filename="main.qml" line="333"/>
        <source>Disconnect from %1</source>
        <translation>%1 연결 끊기</translation>
    </message>
    <message>
        <location filename="main.qml" line="334"/>
        <source>Disconnected</source>
        <translation>연결 끊김</translation>
    </message>
    <message>
        <location filename="main.qml" line="340"/>
        <source>Launch Orchestrator</source>
        <translation>오케스트레이터 열기</translation>
    </message>
    <message>
        <location filename="main.qml" line="349"/>
        <source>Check for updates</source>
        <translation>업데이트 확인</translation>
    </message>
    <message>
        <location filename="main.qml" line="355"/>
        <source>Launch Tindrel at login</source>
        <translation>로그인할 때 Tindrel 실행</translation>
    </message>
    <message>
        <location filename="main.qml" line="363"/>
        <source>Disconnect from network when desktop is locked</source>
        <translation>데스크톱이 잠기면 네트워크 연결 끊기</translation>
    </message>
    <message>
        <location filename="main.qml" line="371"/>
        <source>Quit Tindrel</source>
        <translation>Tindrel 종료</translation>
    </message>
</context>
</TS>
