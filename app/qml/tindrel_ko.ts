<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko_KR">
<context>
    <name>AppSession</name>
    <message>
        <source>SCAN QR CODE</source>
        <translation>QR 코드 스캔</translation>
    </message>
    <message>
        <source>Please scan the QR code with your &lt;b&gt;Tin&lt;/b&gt;drel™ Authenticator App</source>
        <translation>&lt;b&gt;Tin&lt;/b&gt;drel™ Authenticator 앱으로 QR 코드를 스캔하세요</translation>
    </message>
    <message>
        <source>Don&apos;t have the &lt;b&gt;Tin&lt;/b&gt;drel™ Authenticator App installed?</source>
        <translation>&lt;b&gt;Tin&lt;/b&gt;drel™ Authenticator 앱이 설치되어 있지 않으신가요?</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>취소</translation>
    </message>
</context>
<context>
    <name>AuthMethod</name>
    <message>
        <source>&lt;b&gt;AUTHENTICATION METHOD&lt;/b&gt;</source>
        <translation>&lt;b&gt;인증 방법&lt;/b&gt;</translation>
    </message>
    <message>
        <source>Please select your authentication method</source>
        <translation>인증 방법을 선택하세요</translation>
    </message>
    <message>
        <source>FIDO2 Key</source>
        <translation>FIDO2 키</translation>
    </message>
    <message>
        <source>Mobile App</source>
        <translation>모바일 앱</translation>
    </message>
    <message>
        <source>External SSO</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>Connected</name>
    <message>
        <source>CONNECTION STATUS</source>
        <translation>연결 상태</translation>
    </message>
    <message>
        <source>Current Network</source>
        <translation>현재 네트워크</translation>
    </message>
    <message>
        <source>Peer Connections</source>
        <translation>피어 연결</translation>
    </message>
    <message>
        <source>Connection Time</source>
        <translation>연결 시간</translation>
    </message>
    <message>
        <source>Logs</source>
        <translation>로그</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>연결 끊기</translation>
    </message>
    <message>
        <source>Launch Orchestrator</source>
        <translation>오케스트레이터 열기</translation>
    </message>
</context>
<context>
    <name>Connecting</name>
    <message>
        <source>CONNECTING TO NETWORK</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Logs</source>
        <translation>로그</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>연결 끊기</translation>
    </message>
</context>
<context>
    <name>FIDO2Pin</name>
    <message>
        <source>PLEASE ENTER YOUR FIDO2 KEY PIN CODE:</source>
        <translation>FIDO2 키의 PIN 코드를 입력하세요:</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>취소</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>확인</translation>
    </message>
</context>
<context>
    <name>LogView</name>
    <message>
        <source>LOGS</source>
        <translation>로그</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>뒤로</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Starting authentication session...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please authenticate with your biometric in the Tindrel app</source>
        <translation>Tindrel 앱에서 생체 인증을 진행하세요</translation>
    </message>
    <message>
        <source>Please interact with your authentication key to sign on to the network</source>
        <translation>네트워크에 로그인하려면 인증 키를 터치하세요</translation>
    </message>
    <message>
        <source>Please interact with your authentication key to create new credentials</source>
        <translation>새 자격 증명을 만들려면 인증 키를 터치하세요</translation>
    </message>
    <message>
        <source>Version: %1</source>
        <translation>버전: %1</translation>
    </message>
    <message>
        <source>Initializing...</source>
        <translation>초기화 중...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>취소</translation>
    </message>
    <message>
        <source>Error</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>NetworkList</name>
    <message>
        <source>You&apos;re about to overwrite the credentials for the network profile named &quot;%1&quot;. This could potentially lock you out from the network. Are you sure?</source>
        <translation>네트워크 프로필 &quot;%1&quot;의 자격 증명을 덮어쓰려고 합니다. 네트워크에 접속하지 못하게 될 수도 있습니다. 계속하시겠습니까?</translation>
    </message>
    <message>
        <source>Select Network</source>
        <translation>네트워크 선택</translation>
    </message>
    <message>
        <source>Please select desired &lt;b&gt;Tin&lt;/b&gt;drel™ network</source>
        <translation>사용할 &lt;b&gt;Tin&lt;/b&gt;drel™ 네트워크를 선택하세요</translation>
    </message>
    <message>
        <source>ADD NEW</source>
        <translation>새로 추가</translation>
    </message>
    <message>
        <source>DELETE</source>
        <translation>삭제</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>취소</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>확인</translation>
    </message>
    <message>
        <source>Please choose invitation file</source>
        <translation>초대 파일을 선택하세요</translation>
    </message>
    <message>
        <source>Tindrel Invitation Files (*.tdi)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>경고</translation>
    </message>
    <message>
        <source>You&apos;re about to remove the network &quot;%1&quot;, are you sure?</source>
        <translation>네트워크 &quot;%1&quot;을(를) 삭제하려고 합니다. 계속하시겠습니까?</translation>
    </message>
</context>
<context>
    <name>NetworkListItem</name>
    <message>
        <source>Rename</source>
        <translation>이름 바꾸기</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>삭제</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>경고</translation>
    </message>
    <message>
        <source>You&apos;re about to remove the network &quot;%1&quot;, are you sure?</source>
        <translation>네트워크 &quot;%1&quot;을(를) 삭제하려고 합니다. 계속하시겠습니까?</translation>
    </message>
</context>
<context>
    <name>NewNetwork</name>
    <message>
        <source>PLEASE ENTER THE NAME OF THE NEW NETWORK PROFILE:</source>
        <translation>새 네트워크 프로필의 이름을 입력하세요:</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>뒤로</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>다음</translation>
    </message>
</context>
<context>
    <name>NodeProcess</name>
    <message>
        <source>Failed to load VPN configurations: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to add VPN configuration: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to start VPN manager: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Failed to load system extension: %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>System extension will be activated after the next reboot</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>PeerList</name>
    <message>
        <source>PEER CONNECTIONS</source>
        <translation>피어 연결</translation>
    </message>
    <message>
        <source>Back</source>
        <translation>뒤로</translation>
    </message>
</context>
<context>
    <name>SSOTenant</name>
    <message>
        <source>PLEASE ENTER YOUR TINDREL SSO TENANT NAME:</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>취소</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>확인</translation>
    </message>
</context>
<context>
    <name>SystemExtension</name>
    <message>
        <source>Waiting for system extension</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Open</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Security &amp;amp; Privacy System Preferences</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>settings to enable the extension.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>UpdateManager</name>
    <message>
        <source>A newer version (%1) of the Tindrel client is available, do you want to upgrade?</source>
        <translation>Tindrel 클라이언트의 새 버전(%1)이 있습니다. 업그레이드하시겠습니까?</translation>
    </message>
    <message>
        <source>Downloading update...</source>
        <translation>업데이트를 내려받는 중...</translation>
    </message>
    <message>
        <source>Failed to launch installer</source>
        <translation>설치 프로그램을 실행하지 못했습니다</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <source>Registering credentials with the network...</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Starting network background service...</source>
        <translation>네트워크 백그라운드 서비스를 시작하는 중...</translation>
    </message>
    <message>
        <source>Open Tindrel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disconnect from %1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>연결 끊김</translation>
    </message>
    <message>
        <source>Launch Orchestrator</source>
        <translation>오케스트레이터 열기</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>업데이트 확인</translation>
    </message>
    <message>
        <source>Launch Tindrel at login</source>
        <translation>로그인할 때 Tindrel 실행</translation>
    </message>
    <message>
        <source>Disconnect from network when desktop is locked</source>
        <translation>데스크톱이 잠기면 네트워크 연결 끊기</translation>
    </message>
    <message>
        <source>Quit Tindrel</source>
        <translation>Tindrel 종료</translation>
    </message>
</context>
</TS>
