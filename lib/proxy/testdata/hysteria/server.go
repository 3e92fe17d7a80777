// A Hysteria2 server for the engine's tests, on quic-go and its HTTP/3
// server. It is written from our protocol notes, not from the official
// server, so it checks our reading of the protocol against an independent
// QUIC and HTTP/3 stack rather than against the reference.
//
// It authenticates with POST /auth (status 233), relays TCP for streams that
// open with the frame 0x401 and UDP for DATAGRAM frames, with Salamander
// around every datagram when -obfs is given. -hop N also listens on N more
// ports and relays them through one socket to the server's, as a redirect of
// a port range would; it reports each port's first datagram on stdout.
//
// Build (GOPATH mode, Debian's sources):
//
//	GO111MODULE=off GOPATH=/usr/share/gocode go build -o hy2server server.go
package main

import (
	"bufio"
	"context"
	"crypto/rand"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"runtime"
	"strings"
	"sync"
	"syscall"
	"time"
	"unsafe"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"golang.org/x/crypto/blake2b"
	"golang.org/x/net/ipv4"
)

const (
	frameTCPRequest = 0x401
	statusOK        = 233
	maxAddress      = 2048
	maxPadding      = 4096
	// A datagram the server sends fits one QUIC packet with room to spare.
	maxDatagram = 1100
)

var (
	listen   = flag.String("listen", "127.0.0.1:0", "UDP address")
	certFile = flag.String("cert", "", "certificate PEM")
	keyFile  = flag.String("key", "", "key PEM")
	password = flag.String("auth", "", "the Hysteria-Auth value to accept")
	obfs     = flag.String("obfs", "", "Salamander password")
	noUDP    = flag.Bool("no-udp", false, "refuse to relay UDP")
	hops     = flag.Int("hop", 0, "extra ports relayed to the server's")
)

// --- Salamander ---------------------------------------------------------

type salamander struct {
	net.PacketConn
	key []byte
}

func (s *salamander) mask(salt, data []byte) {
	h, _ := blake2b.New256(nil)
	h.Write(s.key)
	h.Write(salt)
	k := h.Sum(nil)
	for i := range data {
		data[i] ^= k[i%32]
	}
}

func (s *salamander) ReadFrom(p []byte) (int, net.Addr, error) {
	buf := make([]byte, 65536)
	for {
		n, addr, err := s.PacketConn.ReadFrom(buf)
		if err != nil {
			return 0, addr, err
		}
		if n <= 8 {
			continue
		}
		body := buf[8:n]
		s.mask(buf[:8], body)
		return copy(p, body), addr, nil
	}
}

func (s *salamander) WriteTo(p []byte, addr net.Addr) (int, error) {
	out := make([]byte, 8+len(p))
	rand.Read(out[:8])
	copy(out[8:], p)
	s.mask(out[:8], out[8:])
	if _, err := s.PacketConn.WriteTo(out, addr); err != nil {
		return 0, err
	}
	return len(p), nil
}

// --- batched sends -------------------------------------------------------

// The socket as quic-go sees it: reads pass through (quic-go reads batches
// itself), while every packet written is queued, and one writer sends what
// has gathered in one system call, a run of one size to one peer as one
// UDP GSO message. quic-go 0.29 writes one packet per system call; without
// this the server, not the client under test, is what a bench measures.
type batchedUDP struct {
	*net.UDPConn
	batch *ipv4.PacketConn
	mu    sync.Mutex
	ready *sync.Cond
	queue []outPacket
	gso   bool
}

type outPacket struct {
	b   []byte
	oob []byte
	to  *net.UDPAddr
}

const (
	solUDP      = 17  // SOL_UDP
	udpSegment  = 103 // UDP_SEGMENT
	maxSegments = 64
	maxGSOBytes = 65000
)

var packetPool = sync.Pool{New: func() any { return make([]byte, 0, 2048) }}

func newBatchedUDP(u *net.UDPConn) *batchedUDP {
	c := &batchedUDP{UDPConn: u, batch: ipv4.NewPacketConn(u), gso: true}
	c.ready = sync.NewCond(&c.mu)
	go c.run()
	return c
}

func (c *batchedUDP) WriteMsgUDP(b, oob []byte, addr *net.UDPAddr) (int, int, error) {
	p := append(packetPool.Get().([]byte)[:0], b...)
	c.mu.Lock()
	c.queue = append(c.queue, outPacket{p, oob, addr})
	if len(c.queue) == 1 {
		c.ready.Signal()
	}
	c.mu.Unlock()
	return len(b), len(oob), nil
}

func (c *batchedUDP) WriteTo(b []byte, addr net.Addr) (int, error) {
	to, ok := addr.(*net.UDPAddr)
	if !ok {
		return c.UDPConn.WriteTo(b, addr)
	}
	n, _, err := c.WriteMsgUDP(b, nil, to)
	return n, err
}

func (c *batchedUDP) run() {
	var spare []outPacket
	for {
		c.mu.Lock()
		for len(c.queue) == 0 {
			c.ready.Wait()
		}
		q := c.queue
		c.queue = spare[:0]
		c.mu.Unlock()
		if err := c.send(q); errors.Is(err, net.ErrClosed) {
			return
		}
		for i := range q {
			packetPool.Put(q[i].b)
			q[i] = outPacket{}
		}
		spare = q
	}
}

// Sends q in order; a run of packets of one size (the last may be shorter)
// to one peer goes as one message while the kernel takes segments.
func (c *batchedUDP) send(q []outPacket) error {
	msgs := make([]ipv4.Message, 0, len(q))
	for i := 0; i < len(q); {
		k := 1
		if c.gso {
			k = run(q[i:])
		}
		m := ipv4.Message{Addr: q[i].to, OOB: q[i].oob}
		for _, p := range q[i : i+k] {
			m.Buffers = append(m.Buffers, p.b)
		}
		if k > 1 {
			m.OOB = append(append([]byte(nil), q[i].oob...), segmentCmsg(len(q[i].b))...)
		}
		msgs = append(msgs, m)
		i += k
	}
	for len(msgs) > 0 {
		n, err := c.batch.WriteBatch(msgs, 0)
		if err != nil {
			if c.gso && len(msgs[0].Buffers) > 1 && refusesSegments(err) {
				c.gso = false
				var rest []outPacket
				for _, m := range msgs {
					for _, b := range m.Buffers {
						rest = append(rest, outPacket{b, m.OOB, m.Addr.(*net.UDPAddr)})
					}
				}
				return c.sendPlain(rest)
			}
			// Lost like any datagram; QUIC sends it again.
			if errors.Is(err, net.ErrClosed) {
				return err
			}
			n = 1
		}
		msgs = msgs[n:]
	}
	return nil
}

func (c *batchedUDP) sendPlain(q []outPacket) error {
	for _, p := range q {
		if _, _, err := c.UDPConn.WriteMsgUDP(p.b, nil, p.to); errors.Is(err, net.ErrClosed) {
			return err
		}
	}
	return nil
}

func run(q []outPacket) int {
	size := len(q[0].b)
	if size == 0 {
		return 1
	}
	k, bytes := 1, size
	same := func(p outPacket) bool {
		return p.to.Port == q[0].to.Port && p.to.IP.Equal(q[0].to.IP) && string(p.oob) == string(q[0].oob)
	}
	for k < len(q) && k < maxSegments && len(q[k].b) == size && bytes+size <= maxGSOBytes && same(q[k]) {
		k++
		bytes += size
	}
	if k < len(q) && k < maxSegments && len(q[k].b) > 0 && len(q[k].b) < size &&
		bytes+len(q[k].b) <= maxGSOBytes && same(q[k]) {
		k++
	}
	return k
}

func segmentCmsg(size int) []byte {
	b := make([]byte, syscall.CmsgSpace(2))
	h := (*syscall.Cmsghdr)(unsafe.Pointer(&b[0]))
	h.Level = solUDP
	h.Type = udpSegment
	h.SetLen(syscall.CmsgLen(2))
	*(*uint16)(unsafe.Pointer(&b[syscall.CmsgLen(0)])) = uint16(size)
	return b
}

func refusesSegments(err error) bool {
	return errors.Is(err, syscall.EIO) || errors.Is(err, syscall.EINVAL) ||
		errors.Is(err, syscall.EMSGSIZE) || errors.Is(err, syscall.EOPNOTSUPP) ||
		errors.Is(err, syscall.ENOPROTOOPT)
}

// --- varints ------------------------------------------------------------

func readVarint(r *bufio.Reader) (uint64, error) {
	b, err := r.ReadByte()
	if err != nil {
		return 0, err
	}
	n := 1 << (b >> 6)
	v := uint64(b & 0x3f)
	for i := 1; i < n; i++ {
		c, err := r.ReadByte()
		if err != nil {
			return 0, err
		}
		v = v<<8 | uint64(c)
	}
	return v, nil
}

func appendVarint(b []byte, v uint64) []byte {
	switch {
	case v < 1<<6:
		return append(b, byte(v))
	case v < 1<<14:
		return append(b, byte(v>>8)|0x40, byte(v))
	case v < 1<<30:
		return append(b, byte(v>>24)|0x80, byte(v>>16), byte(v>>8), byte(v))
	}
	return append(b, byte(v>>56)|0xc0, byte(v>>48), byte(v>>40), byte(v>>32),
		byte(v>>24), byte(v>>16), byte(v>>8), byte(v))
}

func padding(min, max int) []byte {
	var n [2]byte
	rand.Read(n[:])
	p := make([]byte, min+int(binary.BigEndian.Uint16(n[:]))%(max-min))
	for i := range p {
		p[i] = 'a' + byte(i%26)
	}
	return p
}

// --- connections ----------------------------------------------------------

type session struct {
	mu     sync.Mutex
	authed bool
	udp    map[uint32]*net.UDPConn
	// The fragments of the one packet being put together per session.
	frag map[uint32]*partial
}

type partial struct {
	id    uint16
	parts [][]byte
	got   int
}

var (
	sessionsMu sync.Mutex
	sessions   = map[quic.Connection]*session{}
	byAddr     = map[string]quic.Connection{}
)

func sessionOf(c quic.Connection) *session {
	sessionsMu.Lock()
	defer sessionsMu.Unlock()
	s := sessions[c]
	if s == nil {
		s = &session{udp: map[uint32]*net.UDPConn{}, frag: map[uint32]*partial{}}
		sessions[c] = s
	}
	return s
}

// Hands each accepted connection to the HTTP/3 server and reads its
// datagrams alongside.
type listener struct{ quic.EarlyListener }

func (l listener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	c, err := l.EarlyListener.Accept(ctx)
	if err != nil {
		return nil, err
	}
	sessionsMu.Lock()
	byAddr[c.RemoteAddr().String()] = c
	sessionsMu.Unlock()
	go readDatagrams(c)
	return c, nil
}

func handleAuth(w http.ResponseWriter, r *http.Request) {
	if r.Method != http.MethodPost || r.Host != "hysteria" || r.URL.Path != "/auth" ||
		r.Header.Get("Hysteria-Auth") != *password {
		http.NotFound(w, r)
		return
	}
	sessionsMu.Lock()
	c := byAddr[r.RemoteAddr]
	sessionsMu.Unlock()
	if c == nil {
		http.Error(w, "no connection", http.StatusInternalServerError)
		return
	}
	s := sessionOf(c)
	s.mu.Lock()
	s.authed = true
	s.mu.Unlock()
	fmt.Printf("auth ok cc-rx=%s padding=%d\n", r.Header.Get("Hysteria-CC-RX"),
		len(r.Header.Get("Hysteria-Padding")))
	w.Header().Set("Hysteria-UDP", fmt.Sprint(!*noUDP))
	w.Header().Set("Hysteria-CC-RX", "auto")
	w.Header().Set("Hysteria-Padding", string(padding(64, 512)))
	w.WriteHeader(statusOK)
}

func hijack(ft http3.FrameType, c quic.Connection, str quic.Stream, err error) (bool, error) {
	if err != nil || ft != frameTCPRequest {
		return false, nil
	}
	s := sessionOf(c)
	s.mu.Lock()
	authed := s.authed
	s.mu.Unlock()
	if !authed {
		str.CancelRead(0x101)
		str.Close()
		return true, nil
	}
	go relayTCP(str)
	return true, nil
}

func reply(str quic.Stream, status byte, msg string) error {
	out := []byte{status}
	out = appendVarint(out, uint64(len(msg)))
	out = append(out, msg...)
	pad := padding(128, 1024)
	out = appendVarint(out, uint64(len(pad)))
	out = append(out, pad...)
	_, err := str.Write(out)
	return err
}

func relayTCP(str quic.Stream) {
	r := bufio.NewReader(str)
	n, err := readVarint(r)
	if err != nil || n == 0 || n > maxAddress {
		str.CancelRead(0x101)
		str.Close()
		return
	}
	addr := make([]byte, n)
	if _, err := io.ReadFull(r, addr); err != nil {
		str.Close()
		return
	}
	n, err = readVarint(r)
	if err != nil || n > maxPadding {
		str.Close()
		return
	}
	if _, err := io.CopyN(io.Discard, r, int64(n)); err != nil {
		str.Close()
		return
	}
	up, err := net.DialTimeout("tcp", string(addr), 5*time.Second)
	if err != nil {
		reply(str, 1, err.Error())
		str.Close()
		return
	}
	if reply(str, 0, "") != nil {
		up.Close()
		return
	}
	done := make(chan struct{})
	go func() {
		io.Copy(up, r)
		up.(*net.TCPConn).CloseWrite()
		close(done)
	}()
	io.Copy(str, up)
	str.Close()
	<-done
	up.Close()
}

// --- UDP --------------------------------------------------------------------

type udpMessage struct {
	session  uint32
	packetID uint16
	fragID   uint8
	count    uint8
	addr     string
	data     []byte
}

func parseMessage(b []byte) (*udpMessage, error) {
	if len(b) < 9 {
		return nil, errors.New("short")
	}
	m := &udpMessage{
		session:  binary.BigEndian.Uint32(b),
		packetID: binary.BigEndian.Uint16(b[4:]),
		fragID:   b[6],
		count:    b[7],
	}
	r := bufio.NewReader(strings.NewReader(string(b[8:])))
	n, err := readVarint(r)
	if err != nil || n == 0 || n > maxAddress {
		return nil, errors.New("bad address length")
	}
	rest, _ := io.ReadAll(r)
	if uint64(len(rest)) < n {
		return nil, errors.New("short address")
	}
	m.addr = string(rest[:n])
	m.data = rest[n:]
	return m, nil
}

func (m *udpMessage) header() []byte {
	out := binary.BigEndian.AppendUint32(nil, m.session)
	out = binary.BigEndian.AppendUint16(out, m.packetID)
	out = append(out, m.fragID, m.count)
	out = appendVarint(out, uint64(len(m.addr)))
	return append(out, m.addr...)
}

func sendUDP(c quic.Connection, session uint32, from string, data []byte) {
	m := &udpMessage{session: session, count: 1, addr: from}
	h := m.header()
	if len(h)+len(data) <= maxDatagram {
		c.SendMessage(append(h, data...))
		return
	}
	room := maxDatagram - len(h)
	count := (len(data) + room - 1) / room
	var id [2]byte
	rand.Read(id[:])
	m.packetID = binary.BigEndian.Uint16(id[:]) | 1
	m.count = uint8(count)
	for i := 0; i < count; i++ {
		m.fragID = uint8(i)
		end := (i + 1) * room
		if end > len(data) {
			end = len(data)
		}
		c.SendMessage(append(m.header(), data[i*room:end]...))
	}
}

func readDatagrams(c quic.Connection) {
	s := sessionOf(c)
	for {
		b, err := c.ReceiveMessage()
		if err != nil {
			return
		}
		m, err := parseMessage(b)
		if err != nil {
			continue
		}
		s.mu.Lock()
		ok := s.authed && !*noUDP
		s.mu.Unlock()
		if !ok {
			continue
		}
		data := m.data
		if m.count > 1 {
			s.mu.Lock()
			p := s.frag[m.session]
			if p == nil || p.id != m.packetID {
				p = &partial{id: m.packetID, parts: make([][]byte, m.count)}
				s.frag[m.session] = p
			}
			if int(m.fragID) < len(p.parts) && p.parts[m.fragID] == nil {
				p.parts[m.fragID] = append([]byte(nil), m.data...)
				p.got++
			}
			whole := p.got == len(p.parts)
			if whole {
				data = nil
				for _, part := range p.parts {
					data = append(data, part...)
				}
				delete(s.frag, m.session)
			}
			s.mu.Unlock()
			if !whole {
				continue
			}
		}
		s.mu.Lock()
		u := s.udp[m.session]
		if u == nil {
			u, err = net.ListenUDP("udp", nil)
			if err == nil {
				s.udp[m.session] = u
				go func(session uint32, u *net.UDPConn) {
					buf := make([]byte, 65536)
					for {
						n, from, err := u.ReadFrom(buf)
						if err != nil {
							return
						}
						sendUDP(c, session, from.String(), buf[:n])
					}
				}(m.session, u)
			}
		}
		s.mu.Unlock()
		if u == nil {
			continue
		}
		if to, err := net.ResolveUDPAddr("udp", m.addr); err == nil {
			u.WriteTo(data, to)
		}
	}
}

// --- port hopping ---------------------------------------------------------

// Relays every datagram from the hop ports to the server through one socket
// and its answers back to the client's latest address.
func relayHops(server net.Addr, n int) {
	up, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	var mu sync.Mutex
	var last net.Addr
	var lastPort net.PacketConn
	for i := 0; i < n; i++ {
		pc, err := net.ListenPacket("udp", "127.0.0.1:0")
		if err != nil {
			log.Fatal(err)
		}
		fmt.Printf("hop port %d\n", pc.LocalAddr().(*net.UDPAddr).Port)
		go func(pc net.PacketConn) {
			buf := make([]byte, 65536)
			seen := false
			for {
				k, from, err := pc.ReadFrom(buf)
				if err != nil {
					return
				}
				if !seen {
					seen = true
					fmt.Printf("hop first datagram on %d from %s\n",
						pc.LocalAddr().(*net.UDPAddr).Port, from)
				}
				mu.Lock()
				last, lastPort = from, pc
				mu.Unlock()
				up.WriteTo(buf[:k], server)
			}
		}(pc)
	}
	go func() {
		buf := make([]byte, 65536)
		for {
			k, _, err := up.ReadFrom(buf)
			if err != nil {
				return
			}
			mu.Lock()
			to, pc := last, lastPort
			mu.Unlock()
			if to != nil {
				pc.WriteTo(buf[:k], to)
			}
		}
	}()
}

func main() {
	flag.Parse()
	// quic-go passes every packet between a few goroutines (reader, the
	// connection's loop, its send queue, our writer); with a P per core the
	// idle Ps spin looking for work at each hand-off, which near doubled the
	// server's CPU per byte. A test serves one client or a few.
	if os.Getenv("GOMAXPROCS") == "" {
		runtime.GOMAXPROCS(2)
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		log.Fatal(err)
	}
	laddr, err := net.ResolveUDPAddr("udp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	sock, err := net.ListenUDP("udp", laddr)
	if err != nil {
		log.Fatal(err)
	}
	udp := newBatchedUDP(sock)
	var pc net.PacketConn = udp
	if *obfs != "" {
		pc = &salamander{PacketConn: udp, key: []byte(*obfs)}
	}
	ln, err := quic.ListenEarly(pc, &tls.Config{
		Certificates: []tls.Certificate{cert},
		NextProtos:   []string{"h3"},
	}, &quic.Config{
		EnableDatagrams: true,
		MaxIdleTimeout:  60 * time.Second,
		KeepAlivePeriod: 10 * time.Second,
	})
	if err != nil {
		log.Fatal(err)
	}
	if *hops > 0 {
		relayHops(udp.LocalAddr(), *hops)
	}
	fmt.Printf("listening on %s\n", udp.LocalAddr())
	srv := &http3.Server{
		Handler:        http.HandlerFunc(handleAuth),
		StreamHijacker: hijack,
	}
	log.Fatal(srv.ServeListener(listener{ln}))
}
