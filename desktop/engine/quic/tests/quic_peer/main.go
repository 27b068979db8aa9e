// A QUIC test peer on quic-go for the engine's QUIC client: echoes
// bidirectional streams and datagrams, or answers HTTP/3 requests with a
// chosen status. It makes its own self-signed certificate for localhost and
// 127.0.0.1, writes it as PEM to -cert, then prints "ready <port>".
package main

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/hex"
	"encoding/pem"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"net/http"
	"os"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

func certificate(pemPath string) tls.Certificate {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		panic(err)
	}
	tmpl := &x509.Certificate{
		SerialNumber:          big.NewInt(time.Now().UnixNano()),
		Subject:               pkix.Name{CommonName: "localhost"},
		DNSNames:              []string{"localhost"},
		IPAddresses:           []net.IP{net.ParseIP("127.0.0.1")},
		NotBefore:             time.Now().Add(-time.Hour),
		NotAfter:              time.Now().Add(24 * time.Hour),
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		IsCA:                  true,
		BasicConstraintsValid: true,
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
	if err != nil {
		panic(err)
	}
	pemBytes := pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der})
	if err := os.WriteFile(pemPath, pemBytes, 0o600); err != nil {
		panic(err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}
}

func echo(conn quic.Connection) {
	go func() {
		for {
			msg, err := conn.ReceiveMessage()
			if err != nil {
				return
			}
			conn.SendMessage(msg)
		}
	}()
	for {
		str, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go func() {
			io.Copy(str, str)
			str.Close()
			// quic-go frees a stream only once its receiving half ended too.
			str.CancelRead(0)
		}()
	}
}

// On each stream: "u" then data to the end, answered with the byte count
// (8 bytes, big-endian); or "d" and a count, answered with that many bytes.
func bulk(conn quic.Connection) {
	for {
		str, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go func() {
			defer str.CancelRead(0)
			defer str.Close()
			var op [9]byte
			if _, err := io.ReadFull(str, op[:1]); err != nil {
				return
			}
			if op[0] == 'u' {
				n, _ := io.Copy(io.Discard, str)
				binary.BigEndian.PutUint64(op[1:], uint64(n))
				str.Write(op[1:])
				return
			}
			if _, err := io.ReadFull(str, op[1:]); err != nil {
				return
			}
			left := binary.BigEndian.Uint64(op[1:])
			buf := make([]byte, 64<<10)
			for left > 0 {
				n := uint64(len(buf))
				if left < n {
					n = left
				}
				if _, err := str.Write(buf[:n]); err != nil {
					return
				}
				left -= n
			}
		}()
	}
}

// Answers every request stream with the given raw bytes instead of a
// well-formed HTTP/3 response, after opening a proper control stream.
func junk(conn quic.Connection, answer []byte) {
	if ctrl, err := conn.OpenUniStream(); err == nil {
		ctrl.Write([]byte{0x00, 0x04, 0x00}) // control stream type, empty SETTINGS
	}
	for {
		str, err := conn.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go func() {
			buf := make([]byte, 4096)
			str.Read(buf)
			str.Write(answer)
			str.Close()
		}()
	}
}

func main() {
	mode := flag.String("mode", "echo", "echo, bulk, junk or h3")
	alpn := flag.String("alpn", "h3", "protocol the server accepts")
	status := flag.Int("status", 200, "HTTP/3 response status")
	certPath := flag.String("cert", "", "where to write the certificate")
	junkHex := flag.String("junk", "", "mode junk: the hex bytes to answer requests with")
	flag.Parse()

	tlsConf := &tls.Config{
		Certificates: []tls.Certificate{certificate(*certPath)},
		NextProtos:   []string{*alpn},
	}
	udp, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.ParseIP("127.0.0.1")})
	if err != nil {
		panic(err)
	}
	// Large buffers, so a bench's bursts are not dropped here before QUIC sees them.
	udp.SetReadBuffer(16 << 20)
	udp.SetWriteBuffer(16 << 20)
	fmt.Printf("ready %d\n", udp.LocalAddr().(*net.UDPAddr).Port)
	os.Stdout.Sync()

	if *mode == "h3" {
		server := http3.Server{
			TLSConfig:  tlsConf,
			QuicConfig: &quic.Config{EnableDatagrams: true},
			Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
				w.Header().Set("x-peer-method", r.Method)
				w.Header().Set("x-peer-auth", r.Header.Get("x-auth"))
				w.Header().Set("x-peer-host", r.Host)
				w.WriteHeader(*status)
			}),
		}
		server.Serve(udp)
		return
	}
	ln, err := quic.Listen(udp, tlsConf, &quic.Config{
		EnableDatagrams:            true,
		MaxIdleTimeout:             30 * time.Second,
		MaxIncomingStreams:         1000,
		MaxStreamReceiveWindow:     16 << 20,
		MaxConnectionReceiveWindow: 32 << 20,
	})
	if err != nil {
		panic(err)
	}
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		if *mode == "bulk" {
			go bulk(conn)
		} else if *mode == "junk" {
			answer, _ := hex.DecodeString(*junkHex)
			go junk(conn, answer)
		} else {
			go echo(conn)
		}
	}
}
