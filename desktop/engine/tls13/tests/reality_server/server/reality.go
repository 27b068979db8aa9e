package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/ed25519"
	"crypto/hmac"
	"crypto/rand"
	"crypto/sha256"
	"crypto/sha512"
	"crypto/x509"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"log"
	"math/big"
	"net"
	"time"

	tls "corvane.test/reality_server/tls"
	"golang.org/x/crypto/cryptobyte"
	"golang.org/x/crypto/curve25519"
	"golang.org/x/crypto/hkdf"
)

// acceptReality reads the ClientHello; a client that proves itself gets a
// TLS server over the same bytes, any other is relayed to the target (nil).
func acceptReality(raw *net.TCPConn, o *options) *tls.Conn {
	raw.SetReadDeadline(time.Now().Add(10 * time.Second))
	hello, read, err := readClientHello(raw)
	raw.SetReadDeadline(time.Time{})
	if err != nil {
		log.Printf("reality: %v", err)
		return nil
	}
	authKey, err := authenticate(hello, o)
	if err != nil {
		log.Printf("reality: decoy: %v", err)
		relay(raw, read, o.target)
		return nil
	}
	cert, err := provingCertificate(o.signingKey, authKey)
	if err != nil {
		log.Printf("reality: certificate: %v", err)
		return nil
	}
	log.Printf("reality: client authenticated")
	cfg := &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS13}
	return tls.Server(&prefixConn{TCPConn: raw, prefix: read}, cfg)
}

// readClientHello returns the ClientHello message and every byte read for it.
func readClientHello(r io.Reader) (msg, read []byte, err error) {
	for {
		var hdr [5]byte
		if _, err := io.ReadFull(r, hdr[:]); err != nil {
			return nil, nil, fmt.Errorf("read hello: %w", err)
		}
		n := int(binary.BigEndian.Uint16(hdr[3:]))
		if hdr[0] != 22 || n == 0 || n > 16384 {
			return nil, nil, errors.New("not a handshake record")
		}
		body := make([]byte, n)
		if _, err := io.ReadFull(r, body); err != nil {
			return nil, nil, fmt.Errorf("read hello: %w", err)
		}
		read = append(append(read, hdr[:]...), body...)
		msg = append(msg, body...)
		if len(msg) >= 4 {
			if msg[0] != 1 {
				return nil, nil, errors.New("not a ClientHello")
			}
			size := 4 + (int(msg[1])<<16 | int(msg[2])<<8 | int(msg[3]))
			if size > 1<<16 {
				return nil, nil, errors.New("ClientHello too large")
			}
			if len(msg) >= size {
				return msg[:size], read, nil
			}
		}
	}
}

// authenticate opens the session id and checks what it says.
func authenticate(msg []byte, o *options) ([]byte, error) {
	s := cryptobyte.String(msg[4:])
	var version uint16
	var random, sessionID []byte
	var suites, compression, exts cryptobyte.String
	if !s.ReadUint16(&version) || !s.ReadBytes(&random, 32) ||
		!s.ReadUint8LengthPrefixed((*cryptobyte.String)(&sessionID)) ||
		!s.ReadUint16LengthPrefixed(&suites) || !s.ReadUint8LengthPrefixed(&compression) ||
		!s.ReadUint16LengthPrefixed(&exts) {
		return nil, errors.New("malformed ClientHello")
	}
	if len(sessionID) != 32 {
		return nil, errors.New("session id is not 32 bytes")
	}
	var serverName string
	var plainShare, hybridShare []byte
	tls13 := false
	for !exts.Empty() {
		var typ uint16
		var data cryptobyte.String
		if !exts.ReadUint16(&typ) || !exts.ReadUint16LengthPrefixed(&data) {
			return nil, errors.New("malformed extensions")
		}
		switch typ {
		case 0:
			var list, name cryptobyte.String
			var kind uint8
			if data.ReadUint16LengthPrefixed(&list) && list.ReadUint8(&kind) && kind == 0 &&
				list.ReadUint16LengthPrefixed(&name) {
				serverName = string(name)
			}
		case 43:
			var list cryptobyte.String
			data.ReadUint8LengthPrefixed(&list)
			for !list.Empty() {
				var v uint16
				if !list.ReadUint16(&v) {
					break
				}
				tls13 = tls13 || v == 0x0304
			}
		case 51:
			var list cryptobyte.String
			data.ReadUint16LengthPrefixed(&list)
			for !list.Empty() {
				var group uint16
				var key cryptobyte.String
				if !list.ReadUint16(&group) || !list.ReadUint16LengthPrefixed(&key) {
					break
				}
				if group == 0x001d && len(key) == 32 {
					plainShare = key
				}
				if group == 0x11ec && len(key) == 1216 {
					hybridShare = key[1184:]
				}
			}
		}
	}
	if !tls13 {
		return nil, errors.New("TLS 1.3 not offered")
	}
	if len(o.serverNames) > 0 && !contains(o.serverNames, serverName) {
		return nil, fmt.Errorf("server name %q not accepted", serverName)
	}
	share := plainShare
	if share == nil {
		share = hybridShare
	}
	if share == nil {
		return nil, errors.New("no X25519 key share")
	}
	shared, err := curve25519.X25519(o.privateKey, share)
	if err != nil {
		return nil, err
	}
	authKey := make([]byte, 32)
	if _, err := io.ReadFull(hkdf.New(sha256.New, shared, random[:20], []byte("REALITY")), authKey); err != nil {
		return nil, err
	}
	block, _ := aes.NewCipher(authKey)
	aead, _ := cipher.NewGCM(block)
	aad := append([]byte(nil), msg...)
	const sessionIDOffset = 39
	for i := 0; i < 32; i++ {
		aad[sessionIDOffset+i] = 0
	}
	plain, err := aead.Open(nil, random[20:], sessionID, aad)
	if err != nil {
		return nil, errors.New("session id does not open (wrong key or not a REALITY client)")
	}
	var sid [8]byte
	copy(sid[:], plain[8:16])
	if !containsID(o.shortIDs, sid) {
		return nil, fmt.Errorf("short id %x not accepted", sid)
	}
	log.Printf("reality: client version %d.%d.%d, time %d", plain[0], plain[1], plain[2],
		binary.BigEndian.Uint32(plain[4:8]))
	return authKey, nil
}

// provingCertificate is a self-signed Ed25519 certificate whose signature
// field holds HMAC-SHA512(authKey, public key).
func provingCertificate(key ed25519.PrivateKey, authKey []byte) (tls.Certificate, error) {
	pub := key.Public().(ed25519.PublicKey)
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(time.Hour),
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, pub, key)
	if err != nil {
		return tls.Certificate{}, err
	}
	mac := hmac.New(sha512.New, authKey)
	mac.Write(pub)
	copy(der[len(der)-64:], mac.Sum(nil))
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, nil
}

// relay hands the connection, hello included, to the target.
func relay(client *net.TCPConn, read []byte, target string) {
	t, err := net.Dial("tcp", target)
	if err != nil {
		log.Printf("reality: decoy: dial target: %v", err)
		return
	}
	defer t.Close()
	if _, err := t.Write(read); err != nil {
		return
	}
	done := make(chan struct{})
	go func() {
		io.Copy(client, t)
		client.CloseWrite()
		close(done)
	}()
	n, _ := io.Copy(t, client)
	log.Printf("reality: decoy: relayed %d bytes from the client after its hello", n)
	t.(*net.TCPConn).CloseWrite()
	select {
	case <-done:
	case <-time.After(2 * time.Second):
	}
}

// prefixConn returns prefix before the connection's own bytes.
type prefixConn struct {
	*net.TCPConn
	prefix []byte
}

func (c *prefixConn) Read(p []byte) (int, error) {
	if len(c.prefix) > 0 {
		n := copy(p, c.prefix)
		c.prefix = c.prefix[n:]
		return n, nil
	}
	return c.TCPConn.Read(p)
}

func contains(list []string, s string) bool {
	for _, v := range list {
		if v == s {
			return true
		}
	}
	return false
}

func containsID(list [][8]byte, id [8]byte) bool {
	for _, v := range list {
		if v == id {
			return true
		}
	}
	return false
}
